// Copies a child's standard error to the bridge's own as it arrives, on a thread of its own,
// so that a child's diagnostics show up while the turn waits on another child.
#pragma once

#include <thread>

#include "common/file_descriptor.h"

namespace zellori::codex {

class ErrorForwarder {
public:
    // `errors` is the read end of the child's standard error pipe.
    explicit ErrorForwarder(FileDescriptor errors);
    ErrorForwarder(const ErrorForwarder&) = delete;
    ErrorForwarder& operator=(const ErrorForwarder&) = delete;
    ~ErrorForwarder();

    // Forwards what is already waiting in the pipe, stops the thread and closes the pipe. A
    // grandchild that keeps the pipe open cannot hold this up.
    void stop();

private:
    void forward();

    FileDescriptor errors_;
    Pipe wake_;
    std::thread thread_;
};

}  // namespace zellori::codex
