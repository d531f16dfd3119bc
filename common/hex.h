// Lowercase hexadecimal text of bytes.
#pragma once

#include <string>
#include <string_view>

namespace zellori {

std::string hexLower(std::string_view bytes);

}  // namespace zellori
