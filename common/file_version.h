// Which write of a file a reader has: a file replaced by a rename, or written over, has another
// version, so that what was noted about one version is not taken for the next.
#pragma once

#include <cstdint>
#include <filesystem>

struct stat;

namespace zellori {

struct FileVersion {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    // The last change of its contents, in nanoseconds since the epoch.
    std::int64_t modified = 0;

    bool operator==(const FileVersion&) const = default;
};

FileVersion fileVersionOf(const struct stat& status);

// The version of the file at `path`; throws std::system_error naming the path.
FileVersion fileVersion(const std::filesystem::path& path);

}  // namespace zellori
