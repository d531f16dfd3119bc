// SHA-256 digests through OpenSSL.
#pragma once

#include <string>
#include <string_view>

namespace zellori {

// The 32 raw digest bytes.
std::string sha256(std::string_view bytes);

// The digest as 64 lowercase hexadecimal digits.
std::string sha256Hex(std::string_view bytes);

}  // namespace zellori
