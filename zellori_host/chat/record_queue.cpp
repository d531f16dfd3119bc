// The records of one streamed turn between the UI thread and a server thread.
#include "zellori_host/chat/record_queue.h"

namespace zellori::host {

// Passes record lines between threads in first-in, first-out order under one mutex. Closing the
// queue drops later pushes, but records already queued can still be popped.
void RecordQueue::push(std::string record) {
    {
        std::lock_guard lock(mutex_);
        if (finished_)
            return;
        records_.push_back(std::move(record));
    }
    changed_.notify_all();
}

void RecordQueue::finish() {
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
    }
    changed_.notify_all();
}

std::optional<std::string> RecordQueue::pop(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The predicate is tested before sleeping, so a push or close that came earlier is not missed.
    changed_.wait_for(lock, timeout, [this] { return !records_.empty() || finished_; });
    if (records_.empty())
        return std::nullopt;
    std::string record = std::move(records_.front());
    records_.pop_front();
    return record;
}

bool RecordQueue::finished() const {
    std::lock_guard lock(mutex_);
    // Closed is not enough: unread records must be popped first.
    return finished_ && records_.empty();
}

}  // namespace zellori::host
