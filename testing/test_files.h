// Files that tests write and read back: executables they stand in with, and text they poll for.
#pragma once

#include <filesystem>
#include <string>

namespace zellori::testing {

// Writes `text` as an executable file (mode 0755), creating its folder.
void writeExecutable(const std::filesystem::path& path, const std::string& text);
// The whole file, or an empty text while it does not exist yet.
std::string readText(const std::filesystem::path& path);

}  // namespace zellori::testing
