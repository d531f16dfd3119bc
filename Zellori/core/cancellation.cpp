// Cancellation of asynchronous work on the UI thread.
#include "Zellori/core/cancellation.h"

#include <QCoro/QCoroSignal>
#include <QTimer>

namespace zellori {

void Cancellation::cancel() {
    if (cancelled_)
        return;
    cancelled_ = true;
    emit cancelled();
}

QCoro::Task<bool> sleepUnlessCancelled(std::shared_ptr<Cancellation> cancellation,
                                       std::chrono::milliseconds duration) {
    if (cancellation->isCancelled())
        co_return false;
    // Waiting for the signal with a timeout: the timeout is the sleep that ran its course.
    auto signalled = co_await qCoro(cancellation.get(), &Cancellation::cancelled, duration);
    co_return !signalled.has_value() && !cancellation->isCancelled();
}

}  // namespace zellori
