/*
 * Runs a thread that polls the child's error pipe and a wake pipe together and copies what it
 * reads to descriptor 2. stop writes one byte to the wake pipe, which switches the loop from
 * waiting to draining, then joins the thread.
 */
#include "zellori_codex/error_forwarder.h"

#include <cerrno>

#include <poll.h>
#include <unistd.h>

namespace zellori::codex {

ErrorForwarder::ErrorForwarder(FileDescriptor errors)
    : errors_(std::move(errors)), wake_(makePipe()) {
    thread_ = std::thread([this] { forward(); });
}

ErrorForwarder::~ErrorForwarder() {
    stop();
}

// A second call, such as the destructor's after an explicit stop, finds no joinable thread and
// returns. The descriptors are closed only after the join, because the thread uses them until
// then.
void ErrorForwarder::stop() {
    if (!thread_.joinable()) {
        return;
    }
    const char wake = 0;
    writeAll(wake_.write.get(), {&wake, 1});
    thread_.join();
    wake_.read.reset();
    wake_.write.reset();
    errors_.reset();
}

void ErrorForwarder::forward() {
    char buffer[4096];
    bool stopping = false;
    for (;;) {
        pollfd descriptors[2] = {{errors_.get(), POLLIN, 0}, {wake_.read.get(), POLLIN, 0}};
        // Once asked to stop, only what is already in the pipe is taken.
        int ready = ::poll(descriptors, stopping ? 1 : 2, stopping ? 0 : -1);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // Tests for any event, not just POLLIN, so that a hang-up leads to the read that returns 0
        // and ends the loop.
        if (descriptors[0].revents != 0) {
            ssize_t n = ::read(errors_.get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return;
            }
            // A diagnostic that cannot be written is lost; the turn goes on.
            writeAll(2, {buffer, static_cast<size_t>(n)});
            continue;
        }
        if (stopping || ready == 0) {
            return;
        }
        stopping = true;
    }
}

}  // namespace zellori::codex
