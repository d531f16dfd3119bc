/*
 * Draws sixteen random bytes, overwrites the six bits the UUID format fixes and writes the result
 * as hyphenated hex.
 */
#include "common/uuid.h"

#include <stdexcept>

#include <openssl/rand.h>

#include "common/hex.h"

namespace zellori {

std::string randomUUID() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        throw std::runtime_error("The secure random source failed");
    }
    // The mask keeps the low four bits: 0xf7 becomes 0x47, so the third group starts with 4.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
    std::string hex = hexLower(std::string_view(reinterpret_cast<const char*>(bytes), 16));
    return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' +
           hex.substr(16, 4) + '-' + hex.substr(20);
}

}  // namespace zellori
