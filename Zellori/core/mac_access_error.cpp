// The fixed errors of remote access.
#include "Zellori/core/mac_access_error.h"

#include <algorithm>

namespace zellori {

// Each Case value has its own return, so the empty text is reached only by a value outside the
// enum. The results are string literals, which stay valid after the error object is gone.
const char* MacAccessError::what() const noexcept {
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

QString MacAccessError::description() const {
    return QString::fromUtf8(what());
}

// The length is compared first, so with `bytes` 16 only 32 characters can pass, and with 0 only
// the empty text.
bool validHex(std::string_view text, std::size_t bytes) {
    return text.size() == 2 * bytes && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

}  // namespace zellori
