#include "common/file_descriptor.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zellori {
namespace {

// `write` is ::write or ::send with the descriptor and flags bound.
template <typename Write>
std::error_code deliverAll(std::string_view bytes, Write write) {
    while (!bytes.empty()) {
        ssize_t n = write(bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return std::error_code(n < 0 ? errno : EIO, std::generic_category());
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

}  // namespace

void FileDescriptor::reset(int fd) {
    // Never retried: on Linux the descriptor is gone even when close reports EINTR, and a retry
    // could close one that another thread has opened since.
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
}

Pipe makePipe(int flags) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | flags) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe");
    }
    return {FileDescriptor(ends[0]), FileDescriptor(ends[1])};
}

std::error_code writeAll(int fd, std::string_view bytes) {
    return deliverAll(bytes,
                      [fd](const char* data, size_t size) { return ::write(fd, data, size); });
}

std::error_code sendAll(int socket, std::string_view bytes) {
    return deliverAll(bytes, [socket](const char* data, size_t size) {
        return ::send(socket, data, size, MSG_NOSIGNAL);
    });
}

}  // namespace zellori
