#include "common/atomic_file.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/file_descriptor.h"
#include "common/hex.h"

namespace zellori {
namespace {

// Names tried before giving up; each is random, so a second one is almost never needed.
constexpr int temporaryNameAttempts = 100;

[[noreturn]] void fail(const std::string& step, const std::filesystem::path& path, int error) {
    throw std::system_error(error, std::generic_category(), step + " " + path.string());
}

// `path` with a random ending of twelve hexadecimal digits.
std::filesystem::path temporaryName(const std::filesystem::path& path) {
    char bytes[6];
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        fail("getrandom for", path, errno);
    }
    std::filesystem::path name = path;
    name += "." + hexLower(std::string_view(bytes, sizeof bytes));
    return name;
}

}  // namespace

void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
    std::filesystem::path temporary;
    FileDescriptor fd;
    for (int attempt = 1; !fd; ++attempt) {
        temporary = temporaryName(path);
        // Created here and now, never through a link: a name that another writer or a planted
        // link already holds is left alone for a new one.
        const int opened =
            ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (opened < 0 && (errno != EEXIST || attempt == temporaryNameAttempts)) {
            fail("open", temporary, errno);
        }
        fd.reset(opened);
    }
    auto discard = [&](const std::string& step, int error) {
        fd.reset();
        ::unlink(temporary.c_str());
        fail(step, temporary, error);
    };
    // Created private; the mode asked for, whatever the umask, once it is this process's file.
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
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) {
        fail("stat", path, errno);
    }
    // Read straight into a buffer of the file's size, one byte more so that the read that finds
    // the end needs no larger one; a file that grows meanwhile is still read to its end.
    std::string bytes(static_cast<std::size_t>(std::max<off_t>(status.st_size, 0)) + 1, '\0');
    std::size_t size = 0;
    for (;;) {
        if (size == bytes.size()) {
            bytes.resize(2 * bytes.size());
        }
        const ssize_t n = ::read(fd.get(), bytes.data() + size, bytes.size() - size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("read", path, errno);
        }
        if (n == 0) {
            break;
        }
        size += static_cast<std::size_t>(n);
    }
    bytes.resize(size);
    return bytes;
}

}  // namespace zellori
