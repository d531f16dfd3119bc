// Cancellation of asynchronous work on the UI thread.
#include "Zellori/core/cancellation.h"

#include <coroutine>

#include <QTimer>

namespace zellori {

void Cancellation::cancel() {
    if (cancelled_)
        return;
    cancelled_ = true;
    emit cancelled();
}

namespace {

// Suspends until the timer fires or the work is cancelled, whichever comes first.
struct TimerOrCancellation {
    QTimer& timer;
    Cancellation& cancellation;
    QMetaObject::Connection fired;
    QMetaObject::Connection cancelled;

    bool await_ready() const { return cancellation.isCancelled(); }
    void await_suspend(std::coroutine_handle<> waiting) {
        auto resume = [this, waiting] {
            QObject::disconnect(fired);
            QObject::disconnect(cancelled);
            waiting.resume();
        };
        fired = QObject::connect(&timer, &QTimer::timeout, resume);
        cancelled = QObject::connect(&cancellation, &Cancellation::cancelled, resume);
    }
    void await_resume() const {}
};

}  // namespace

QCoro::Task<bool> sleepUnlessCancelled(std::shared_ptr<Cancellation> cancellation,
                                       std::chrono::milliseconds duration) {
    // Precise, because a coarse timer may fire up to 5% early, and a peer may be promised the
    // whole delay.
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    timer.start(duration);
    co_await TimerOrCancellation{timer, *cancellation, {}, {}};
    co_return !cancellation->isCancelled();
}

}  // namespace zellori
