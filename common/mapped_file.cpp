#include "common/mapped_file.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/file_descriptor.h"

namespace zellori {
namespace {

[[noreturn]] void fail(const std::string& step, const std::filesystem::path& path, int error) {
    throw std::system_error(error, std::generic_category(), step + " " + path.string());
}

}  // namespace

MappedFile::MappedFile(const std::filesystem::path& path, std::size_t readableAfter) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        fail("open", path, errno);
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0)
        fail("stat", path, errno);
    if (!S_ISREG(status.st_mode))
        fail("read", path, S_ISDIR(status.st_mode) ? EISDIR : EINVAL);
    size_ = static_cast<std::size_t>(status.st_size);
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    length_ = std::max<std::size_t>((size_ + readableAfter + page - 1) / page * page, page);
    // Zero pages for the whole length, then the file over their start: the bytes after the
    // file's end read as zeros, where a mapping of the file alone would fault past its last page.
    void* start = ::mmap(nullptr, length_, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (start == MAP_FAILED)
        fail("mmap", path, errno);
    // Populated at once: read ahead in large pieces rather than a fault at every page.
    if (size_ > 0 && ::mmap(start, size_, PROT_READ, MAP_PRIVATE | MAP_FIXED | MAP_POPULATE,
                            fd.get(), 0) == MAP_FAILED) {
        const int error = errno;
        ::munmap(start, length_);
        fail("mmap", path, error);
    }
    start_ = start;
}

MappedFile::~MappedFile() {
    ::munmap(start_, length_);
}

}  // namespace zellori
