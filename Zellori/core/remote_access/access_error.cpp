// The fixed errors of remote access.
#include "Zellori/core/remote_access/access_error.h"

namespace zellori {

const char* RemoteAccessError::what() const noexcept {
    switch (case_) {
        case Case::invalidIdentity:
            return "Invalid Mac access identity. Pair this Mac again.";
        case Case::invalidResponse:
            return "The Mac access service returned an invalid response.";
        case Case::permissionRequired:
            return "Mac access is not approved, or has been revoked.";
        case Case::unavailable:
            return "Mac access is unavailable. No SSH command was retried.";
        case Case::closed:
            return "The SSH connection ended. No command was retried.";
    }
    return "";
}

QString RemoteAccessError::description() const {
    return QString::fromUtf8(what());
}

}  // namespace zellori
