// Files that tests write and read back: executables they stand in with, text they poll for and
// the records stand-ins keep.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zellori::testing {

// Writes `text` as an executable file (mode 0755), creating its folder.
void writeExecutable(const std::filesystem::path& path, const std::string& text);
// The whole file, or an empty text while it does not exist yet.
std::string readText(const std::filesystem::path& path);
// Every JSON line of a record file that a stand-in appends to; a line it is still writing (not
// JSON yet) is left out.
std::vector<nlohmann::json> readJSONLines(const std::filesystem::path& path);

}  // namespace zellori::testing
