// Standard Base64 (RFC 4648 alphabet, "=" padding, no white space).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zellori {

std::string encodeBase64(std::string_view bytes);

// Decodes strictly: the length must be a multiple of four, only the standard alphabet, at most
// two "=" and only at the end. Returns nothing for any other text. Unused bits of the last
// group are not checked; `isCanonicalBase64` checks them too.
std::optional<std::string> decodeBase64(std::string_view text);

// True when `text` decodes and is exactly the encoding of what it decodes to.
bool isCanonicalBase64(std::string_view text);

}  // namespace zellori
