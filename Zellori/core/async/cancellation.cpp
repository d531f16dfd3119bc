// Cancellation of asynchronous work on the UI thread.
#include "Zellori/core/async/cancellation.h"

#include <QTimer>

#include "Zellori/core/async/either_signal.h"

namespace zellori {

void Cancellation::cancel() {
    if (cancelled_)
        return;
    cancelled_ = true;
    emit cancelled();
}

QCoro::Task<bool> sleepUnlessCancelled(CancellationToken cancellation,
                                       std::chrono::milliseconds duration) {
    // Precise, because a coarse timer may fire up to 5% early, and a peer may be promised the
    // whole delay.
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    timer.start(duration);
    // Named, not a temporary in the co_await: GCC 12 may destroy such temporaries twice.
    EitherSignal firedOrCancelled(&timer, &QTimer::timeout, cancellation.get(),
                                  &Cancellation::cancelled,
                                  [&] { return cancellation->isCancelled(); });
    co_await firedOrCancelled;
    co_return !cancellation->isCancelled();
}

}  // namespace zellori
