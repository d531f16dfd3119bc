#include "common/mapped_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/atomic_file.h"
#include "common/file_descriptor.h"

namespace zellori {
namespace {

[[noreturn]] void fail(const std::string& step, const std::filesystem::path& path, int error) {
    throw std::system_error(error, std::generic_category(), step + " " + path.string());
}

// The length of whole pages that hold `bytes`, at least one page.
std::size_t pagesFor(std::size_t bytes) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return std::max<std::size_t>((bytes + page - 1) / page * page, page);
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
    version_ = fileVersionOf(status);
    size_ = static_cast<std::size_t>(status.st_size);
    length_ = pagesFor(size_ + readableAfter);
    // Zero pages for the whole length, then the file over their start: the bytes after the
    // file's end read as zeros, where a mapping of the file alone would fault past its last page.
    void* start = ::mmap(nullptr, length_, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (start == MAP_FAILED)
        fail("mmap", path, errno);
    if (size_ > 0 &&
        ::mmap(start, size_, PROT_READ, MAP_PRIVATE | MAP_FIXED, fd.get(), 0) == MAP_FAILED) {
        // A file system that cannot map files (sysfs, some FUSE ones): the file is read instead.
        ::munmap(start, length_);
        readInstead(path, readableAfter);
        return;
    }
    start_ = start;
}

void MappedFile::readInstead(const std::filesystem::path& path, std::size_t readableAfter) {
    const std::string bytes = readFile(path);
    size_ = bytes.size();
    length_ = pagesFor(size_ + readableAfter);
    void* start =
        ::mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (start == MAP_FAILED)
        fail("mmap", path, errno);
    std::memcpy(start, bytes.data(), size_);
    start_ = start;
}

void MappedFile::populate() const {
    if (size_ > 0)
        ::madvise(start_, size_, MADV_POPULATE_READ);
}

MappedFile::~MappedFile() {
    ::munmap(start_, length_);
}

}  // namespace zellori
