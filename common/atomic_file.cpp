#include "common/atomic_file.h"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/file_descriptor.h"

namespace zellori {
namespace {

[[noreturn]] void fail(const std::string& step, const std::filesystem::path& path, int error) {
    throw std::system_error(error, std::generic_category(), step + " " + path.string());
}

}  // namespace

void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    std::filesystem::path temporary = path;
    temporary += ".tmp";
    FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!fd) {
        fail("open", temporary, errno);
    }
    auto discard = [&](const std::string& step, int error) {
        fd.reset();
        ::unlink(temporary.c_str());
        fail(step, temporary, error);
    };
    // An existing temporary file keeps its old mode through O_CREAT; set it explicitly.
    if (::fchmod(fd.get(), mode) != 0) {
        discard("chmod", errno);
    }
    if (std::error_code error = writeAll(fd.get(), bytes)) {
        discard("write", error.value());
    }
    if (::fsync(fd.get()) != 0) {
        discard("fsync", errno);
    }
    if (::close(fd.release()) != 0) {
        int error = errno;
        ::unlink(temporary.c_str());
        fail("close", temporary, error);
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        int error = errno;
        ::unlink(temporary.c_str());
        fail("rename", path, error);
    }
}

std::string readFile(const std::filesystem::path& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        fail("open", path, errno);
    }
    std::string bytes;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("read", path, errno);
        }
        if (n == 0) {
            return bytes;
        }
        bytes.append(buffer, static_cast<size_t>(n));
    }
}

}  // namespace zellori
