// A stand-in relay host for the remote-access tests: an HTTP server on 127.0.0.1 in threads of
// the test process, answering every request with the test's handler and recording what came.
// Also a bounded way to wait for a coroutine's result.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include <QCoro/QCoroTask>
#include <QUrl>

#include "testing/loopback_chat_host.h"

namespace zellori::testing {

class ScriptedRelayHost {
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    ScriptedRelayHost();
    ScriptedRelayHost(const ScriptedRelayHost&) = delete;
    ScriptedRelayHost& operator=(const ScriptedRelayHost&) = delete;
    ~ScriptedRelayHost();

    QUrl origin() const;
    // Answers every request from now on; runs on the server's threads.
    void handle(Handler handler);
    std::vector<RecordedRequest> requests() const;
    // The recorded requests to paths ending in `suffix`.
    std::vector<RecordedRequest> requestsTo(const std::string& suffix) const;

private:
    httplib::Server server_;
    int port_ = 0;
    mutable std::mutex mutex_;
    Handler handler_;
    std::vector<RecordedRequest> requests_;
    std::thread thread_;
};

// What a finished coroutine gave: its value or its failure.
template <typename T>
struct Outcome {
    std::optional<T> value;
    std::exception_ptr failure;
};

template <typename T>
QCoro::Task<void> collect(QCoro::Task<T> task, Outcome<T>* outcome, bool* done) {
    try {
        outcome->value = co_await std::move(task);
    } catch (...) {
        outcome->failure = std::current_exception();
    }
    *done = true;
}

inline QCoro::Task<void> collectVoid(QCoro::Task<void> task, std::exception_ptr* failure,
                                     bool* done) {
    try {
        co_await std::move(task);
    } catch (...) {
        *failure = std::current_exception();
    }
    *done = true;
}

// Runs the event loop until `task` ends (failing the test after `limit`).
template <typename T>
Outcome<T> finish(QCoro::Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    Outcome<T> outcome;
    bool done = false;
    collect(std::move(task), &outcome, &done);
    if (!processEventsUntil([&] { return done; }, limit))
        throw std::runtime_error("the task did not finish in time");
    return outcome;
}

// Lets work that was cancelled when its owner went wake up and end, so nothing of it is left
// behind when a test ends.
void settle();

// The failure of `task`; none when it succeeded.
std::exception_ptr failureOf(QCoro::Task<void> task,
                             std::chrono::milliseconds limit = std::chrono::seconds(30));

// The text of a failure, or "" for none.
std::string describe(const std::exception_ptr& failure);

}  // namespace zellori::testing
