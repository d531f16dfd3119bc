#include "zellori_codex/error_forwarder.h"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace zellori::codex {
namespace {

void writeAll(int fd, const char* bytes, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, bytes, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        bytes += n;
        size -= static_cast<size_t>(n);
    }
}

}  // namespace

ErrorForwarder::ErrorForwarder(int errors) : errors_(errors) {
    if (::pipe2(wake_, O_CLOEXEC) != 0) {
        int error = errno;
        ::close(errors_);
        throw std::system_error(error, std::generic_category(), "pipe");
    }
    thread_ = std::thread([this] { forward(); });
}

ErrorForwarder::~ErrorForwarder() {
    stop();
}

void ErrorForwarder::stop() {
    if (!thread_.joinable()) {
        return;
    }
    char wake = 0;
    while (::write(wake_[1], &wake, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
    ::close(wake_[0]);
    ::close(wake_[1]);
    ::close(errors_);
}

void ErrorForwarder::forward() {
    char buffer[4096];
    bool stopping = false;
    for (;;) {
        pollfd descriptors[2] = {{errors_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        // Once asked to stop, only what is already in the pipe is taken.
        int ready = ::poll(descriptors, stopping ? 1 : 2, stopping ? 0 : -1);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (descriptors[0].revents != 0) {
            ssize_t n = ::read(errors_, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return;
            }
            writeAll(2, buffer, static_cast<size_t>(n));
            continue;
        }
        if (stopping || ready == 0) {
            return;
        }
        stopping = true;
    }
}

}  // namespace zellori::codex
