/*
 * Hashes a whole text in one OpenSSL call; the hexadecimal form is built from the raw digest.
 */
#include "common/sha256.h"

#include <openssl/sha.h>

#include "common/hex.h"

namespace zellori {

std::string sha256(std::string_view bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    // The size is given explicitly because a digest may contain zero bytes.
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

std::string sha256Hex(std::string_view bytes) {
    return hexLower(sha256(bytes));
}

}  // namespace zellori
