// Owned POSIX file descriptors, the pipes made of them, and writes that deliver every byte
// however often the kernel takes only part of them or a signal interrupts.
#pragma once

#include <string_view>
#include <system_error>
#include <utility>

namespace zellori {

// Closes its descriptor exactly once: when destroyed or reset, unless released first. Moving
// hands the descriptor over and leaves the source empty (-1).
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release() { return std::exchange(fd_, -1); }
    // Closes the descriptor held, if any, and holds `fd` instead.
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

struct Pipe {
    FileDescriptor read;
    FileDescriptor write;
};

// A new pipe whose ends are closed on exec, so that no child started meanwhile inherits an end
// and holds the pipe open; `flags` adds more (O_NONBLOCK). Throws std::system_error.
Pipe makePipe(int flags = 0);

// Writes all of `bytes`, going on after partial writes and interruptions. Returns the error that
// stopped it, or none; a write that takes nothing counts as an I/O error.
std::error_code writeAll(int fd, std::string_view bytes);

// The same through send() on a socket, without SIGPIPE when the peer has gone (EPIPE instead).
std::error_code sendAll(int socket, std::string_view bytes);

}  // namespace zellori
