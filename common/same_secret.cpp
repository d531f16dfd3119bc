// Credentials compared in constant time, with OpenSSL's comparison.
#include "common/same_secret.h"

#include <openssl/crypto.h>

namespace zellori {

bool sameSecret(std::string_view given, std::string_view expected) {
    return given.size() == expected.size() &&
           CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

}  // namespace zellori
