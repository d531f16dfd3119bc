// Cancellation of asynchronous work on the UI thread. Coroutines cannot be stopped from outside,
// so work checks its Cancellation after each suspension, and what it waits on listens for
// `cancelled` to stop waiting early.
#pragma once

#include <chrono>
#include <memory>

#include <QCoro/QCoroTask>
#include <QObject>

namespace zellori {

class Cancellation;
// What a piece of work holds to learn that it should stop: shared by the work and whoever may
// cancel it, so either may end first.
using CancellationToken = std::shared_ptr<Cancellation>;

class Cancellation : public QObject {
    Q_OBJECT

public:
    static CancellationToken create() { return std::make_shared<Cancellation>(); }

    bool isCancelled() const { return cancelled_; }
    // Idempotent: `cancelled` is emitted once.
    void cancel();

signals:
    void cancelled();

private:
    bool cancelled_ = false;
};

// Sleeps for `duration` unless cancelled first; true when the whole time passed.
QCoro::Task<bool> sleepUnlessCancelled(CancellationToken cancellation,
                                       std::chrono::milliseconds duration);

}  // namespace zellori
