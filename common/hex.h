// Lowercase hexadecimal text of bytes.
#pragma once

#include <string>
#include <string_view>

namespace zellori {

std::string hexLower(std::string_view bytes);

// True when `text` is exactly 2·`bytes` characters, each a digit or a lower-case "a" to "f".
bool isHexLower(std::string_view text, std::size_t bytes);

}  // namespace zellori
