// The picture on the home page: a blue disc on white, 128 x 128 pixels, as base64 PNG text.
#pragma once

#include <string_view>

namespace zellori::fixture {

extern const std::string_view pictureBase64;

}  // namespace zellori::fixture
