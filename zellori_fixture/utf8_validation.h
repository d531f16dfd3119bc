// Strict UTF-8 checking (no overlong forms, surrogates or code points past U+10FFFF), for request
// heads and the texts decoded from request targets.
#pragma once

#include <string_view>

namespace zellori::fixture {

bool isValidUTF8(std::string_view bytes);

}  // namespace zellori::fixture
