// The child process of one local turn and its cancellation.
#include "Zellori/core/engines/running_process.h"

#include <csignal>

#include <QTimer>

namespace zellori {

std::optional<EngineError> RunningProcess::launch(std::shared_ptr<QProcess> process,
                                                  const QString& program,
                                                  const QStringList& arguments) {
    if (cancelled_)
        return cancellationError();
    process_ = std::move(process);
    process_->start(program, arguments, QIODevice::ReadOnly);
    return std::nullopt;
}

void RunningProcess::cancel() {
    cancelled_ = true;
    auto process = std::exchange(process_, nullptr);
    if (!process || process->state() == QProcess::NotRunning)
        return;
    process->terminate();
    // The timer keeps the process object, so the check still finds it after the turn let go;
    // a reaped child is never signalled, so the kill cannot reach a reused process id.
    QTimer::singleShot(killDelayMilliseconds, Qt::PreciseTimer, [process] {
        if (process->state() != QProcess::NotRunning)
            process->kill();
    });
}

}  // namespace zellori
