// Random (version 4) UUIDs from the system's secure random source.
#pragma once

#include <string>

namespace zellori {

// 36 characters, hyphenated 8-4-4-4-12, lowercase hexadecimal.
std::string randomUUID();

}  // namespace zellori
