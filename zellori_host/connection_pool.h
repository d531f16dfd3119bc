// The threads that serve zellori-host's connections. Their number caps the connections the host
// holds: while every thread is busy the host accepts no more, and further ones wait in the
// system's listen queue instead of piling up in the host as open files.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <httplib.h>

namespace zellori::host {

class ConnectionPool : public httplib::TaskQueue {
public:
    explicit ConnectionPool(std::size_t threads);
    ~ConnectionPool() override;

    // Returns once a thread has taken the connection's work, or the pool shuts down.
    void enqueue(std::function<void()> work) override;
    // Lets the threads finish the work they were given, then joins them.
    void shutdown() override;

private:
    void serve();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> work_;
    std::size_t idle_ = 0;
    bool shuttingDown_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace zellori::host
