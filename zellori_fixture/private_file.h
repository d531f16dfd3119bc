// How the service writes its files (port file, notes): missing folders created, the file
// replaced atomically and readable by its owner only.
#pragma once

#include <filesystem>
#include <string_view>

namespace zellori::fixture {

// Creates missing parent folders (mode 0700), then writes `bytes` atomically with mode 0600.
// Throws std::system_error naming the step and the path.
void writePrivateFile(const std::filesystem::path& path, std::string_view bytes);

}  // namespace zellori::fixture
