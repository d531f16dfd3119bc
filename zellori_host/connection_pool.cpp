// The threads that serve zellori-host's connections.
#include "zellori_host/connection_pool.h"

namespace zellori::host {

// Runs queued work on a fixed set of threads, with enqueue() and serve() meeting at one mutex and
// one condition variable.
ConnectionPool::ConnectionPool(std::size_t threads) {
    for (std::size_t i = 0; i < threads; ++i)
        threads_.emplace_back([this] { serve(); });
}

ConnectionPool::~ConnectionPool() {
    shutdown();
}

void ConnectionPool::enqueue(std::function<void()> work) {
    std::unique_lock lock(mutex_);
    // Queued work is counted against idle threads: with two idle and one item queued, 1 < 2 admits
    // one more.
    changed_.wait(lock, [this] { return work_.size() < idle_ || shuttingDown_; });
    work_.push_back(std::move(work));
    changed_.notify_all();
}

void ConnectionPool::shutdown() {
    {
        std::lock_guard lock(mutex_);
        shuttingDown_ = true;
    }
    changed_.notify_all();
    for (std::thread& thread : threads_) {
        // The destructor may follow an explicit shutdown(), whose threads are already joined.
        if (thread.joinable())
            thread.join();
    }
}

void ConnectionPool::serve() {
    for (;;) {
        std::function<void()> work;
        {
            std::unique_lock lock(mutex_);
            ++idle_;
            changed_.notify_all();
            changed_.wait(lock, [this] { return !work_.empty() || shuttingDown_; });
            --idle_;
            // Work still queued at shutdown is run before its thread leaves.
            if (work_.empty())
                return;
            work = std::move(work_.front());
            work_.pop_front();
        }
        work();
    }
}

}  // namespace zellori::host
