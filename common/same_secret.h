// Comparing a credential someone sent with the one expected, in time that does not depend on
// where they differ.
#pragma once

#include <string_view>

namespace zellori {

// Whether `given` equals `expected`; only the length of `expected` shows in the time taken.
bool sameSecret(std::string_view given, std::string_view expected);

}  // namespace zellori
