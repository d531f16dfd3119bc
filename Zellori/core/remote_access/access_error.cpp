// The fixed errors of remote access.
#include "Zellori/core/remote_access/access_error.h"

namespace zellori {

// Gives each error case a fixed text: what() returns a string literal, which needs no allocation
// and stays valid, and description() converts it for the interface.
const char* RemoteAccessError::what() const noexcept {
    switch (case_) {
        case Case::invalidIdentity:
            return "Invalid remote access identity. Pair this computer again.";
        case Case::invalidResponse:
            return "The remote access service returned an invalid response.";
        case Case::permissionRequired:
            return "Remote access is not approved, or has been revoked.";
        case Case::unavailable:
            return "Remote access is unavailable. No SSH command was retried.";
        case Case::closed:
            return "The SSH connection ended. No command was retried.";
    }
    // Reached only by a value outside the enumeration. Without a default label, compilers can warn
    // about a case that lacks a text.
    return "";
}

QString RemoteAccessError::description() const {
    return QString::fromUtf8(what());
}

}  // namespace zellori
