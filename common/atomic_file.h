// Whole-file replacement that a concurrent reader sees as either the old or the new file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace zellori {

// Writes `bytes` with `mode` to a new file beside `path`, named `path` plus a random ending
// (created exclusively, never through a link, so concurrent writers never share one), flushes it
// to disk and renames it onto `path`. Throws std::system_error naming the step and the path on
// any failure; the temporary file is removed again when the rename did not happen.
void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                         mode_t mode = 0600);

// Reads a whole file; throws std::system_error naming the path.
std::string readFile(const std::filesystem::path& path);

}  // namespace zellori
