// Awaiting whichever of two signals comes first, for waits that end on news or on cancellation.
#pragma once

#include <coroutine>
#include <functional>

#include <QObject>

namespace zellori {

// Suspends until `first` or `second` is emitted, unless `ready` already holds. The connections
// are dropped before the coroutine resumes, so a second emission cannot resume it again.
template <typename A, typename SignalA, typename B, typename SignalB>
class EitherSignal {
public:
    EitherSignal(A* a, SignalA first, B* b, SignalB second, std::function<bool()> ready)
        : a_(a), first_(first), b_(b), second_(second), ready_(std::move(ready)) {}

    bool await_ready() const { return ready_(); }
    void await_suspend(std::coroutine_handle<> waiting) {
        auto resume = [this, waiting] {
            QObject::disconnect(firstConnection_);
            QObject::disconnect(secondConnection_);
            waiting.resume();
        };
        firstConnection_ = QObject::connect(a_, first_, resume);
        secondConnection_ = QObject::connect(b_, second_, resume);
    }
    void await_resume() const {}

private:
    A* a_;
    SignalA first_;
    B* b_;
    SignalB second_;
    std::function<bool()> ready_;
    QMetaObject::Connection firstConnection_;
    QMetaObject::Connection secondConnection_;
};

}  // namespace zellori
