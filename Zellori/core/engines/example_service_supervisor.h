// Keeps one example service running for a local chat, on the same port across restarts, so that
// pages and links the model has seen keep working.
#pragma once

#include <memory>
#include <optional>

#include <QCoro/QCoroTask>
#include <QProcess>
#include <QString>

#include "Zellori/core/async/cancellation.h"
#include "Zellori/core/engines/cli_session.h"
#include "Zellori/core/engines/engine_error.h"

namespace zellori {

class ExampleServiceSupervisor {
public:
    // The service is looked for in `clientDir` at each start; its port file and notes are kept
    // in the chat's `stateDir`, beside the session file.
    ExampleServiceSupervisor(QString clientDir, QString stateDir);
    ExampleServiceSupervisor(const ExampleServiceSupervisor&) = delete;
    ExampleServiceSupervisor& operator=(const ExampleServiceSupervisor&) = delete;
    // Stops the service.
    ~ExampleServiceSupervisor();

    // Keeps the service running on the port `session` remembers, or on a free one, and saves the
    // port in `session` and in `sessionFile`. On failure nothing of the start is left behind.
    QCoro::Task<std::optional<EngineError>> ensureRunning(Session& session, QString sessionFile,
                                                          CancellationToken cancellation);
    // Terminates the service without waiting for its exit; one that ignores the request is
    // killed after a grace period.
    void stop();

private:
    QString path(const char* entry) const;

    const QString clientDir_;
    const QString stateDir_;
    std::shared_ptr<QProcess> service_;
};

}  // namespace zellori
