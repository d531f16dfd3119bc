// The child process of one local turn, shared by the turn's task and whatever cancels it. A
// cancelled run asks its child to terminate, and kills it if it is still running 3 s later.
#pragma once

#include <memory>

#include <QProcess>

#include "Zellori/core/engines/engine_error.h"

namespace zellori {

class RunningProcess {
public:
    static constexpr int killDelayMilliseconds = 3000;

    RunningProcess() = default;
    RunningProcess(const RunningProcess&) = delete;
    RunningProcess& operator=(const RunningProcess&) = delete;

    // Starts `process` (set up by the caller) unless the run was cancelled first; the process
    // is kept for cancel().
    std::optional<EngineError> launch(std::shared_ptr<QProcess> process, const QString& program,
                                      const QStringList& arguments);
    void cancel();
    bool isCancelled() const { return cancelled_; }

private:
    // Everything here lives on the UI thread, the delayed kill included, so no lock is needed.
    std::shared_ptr<QProcess> process_;
    bool cancelled_ = false;
};

}  // namespace zellori
