// The records of one streamed turn, handed from the UI thread that runs the turn to the server
// thread that writes the response. Either side may close it: the turn when it has ended, the
// server when the client went away.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace zellori::host {

class RecordQueue {
public:
    // Adds one record line (without its line feed). Ignored once closed.
    void push(std::string record);
    // No more records will come.
    void finish();
    // The next record; nothing when `timeout` passed first (`finished()` tells the end).
    std::optional<std::string> pop(std::chrono::milliseconds timeout);
    bool finished() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> records_;
    bool finished_ = false;
};

}  // namespace zellori::host
