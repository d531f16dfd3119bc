// A whole file mapped read-only into memory, for a reader that goes through it once: no copy of
// its bytes, which come straight from the page cache.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "common/file_version.h"

namespace zellori {

class MappedFile {
public:
    // Maps the regular file at `path`, followed by at least `readableAfter` readable zero bytes
    // (for a parser that reads past the end of its text); a file its file system cannot map is
    // read into memory instead. Throws std::system_error naming the step and the path. The file
    // must not shrink while it is mapped; one that is only ever replaced by a rename (as atomically
    // written files are) stays mapped as it was.
    explicit MappedFile(const std::filesystem::path& path, std::size_t readableAfter = 0);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    std::string_view bytes() const { return {static_cast<const char*>(start_), size_}; }
    // Reads the whole file in now, in large pieces, for a reader that goes through all of it:
    // pages are otherwise read as they are first touched, which suits a reader of a few parts.
    // Does nothing where the kernel cannot.
    void populate() const;
    // The version of the file that was mapped.
    const FileVersion& version() const { return version_; }

private:
    void readInstead(const std::filesystem::path& path, std::size_t readableAfter);

    void* start_ = nullptr;
    std::size_t size_ = 0;
    std::size_t length_ = 0;  // of the whole mapping, whole pages
    FileVersion version_;
};

}  // namespace zellori
