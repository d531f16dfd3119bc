// The service's one log: single lines on standard error, each written whole.
#pragma once

#include <string_view>

namespace zellori::fixture {

// Writes `text` and a line feed in one write, so lines never interleave with a parent's reads.
void logLine(std::string_view text);

}  // namespace zellori::fixture
