/*
 * Builds a file's version from its stat data, which the caller may already have or which is
 * fetched here by path, following symbolic links.
 */
#include "common/file_version.h"

#include <cerrno>
#include <system_error>

#include <sys/stat.h>

namespace zellori {

FileVersion fileVersionOf(const struct stat& status) {
    // Seconds and nanoseconds join into one number: 2 s and 5 ns give 2000000005.
    return {
        static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
        static_cast<std::uint64_t>(status.st_size),
        static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec};
}

FileVersion fileVersion(const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        throw std::system_error(errno, std::generic_category(), "stat " + path.string());
    return fileVersionOf(status);
}

}  // namespace zellori
