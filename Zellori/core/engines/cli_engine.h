// The engine that runs each turn on this computer: a client script from the app's client
// directory starts the model family's command-line tool with the tool server attached (Claude)
// or the Codex bridge, and its JSON event lines become the turn's events. The page file is
// re-read after every finished tool call, and the model's conversation identifier is kept in
// the chat's session file. When asked, the engine also keeps the example service running.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QProcessEnvironment>
#include <QString>
#include <QUuid>

#include "Zellori/core/engines/cli_session.h"
#include "Zellori/core/engines/engine.h"
#include "Zellori/core/engines/example_service_supervisor.h"

namespace zellori {

class RunningProcess;

class CLIEngine : public Engine, public std::enable_shared_from_this<CLIEngine> {
public:
    // For a caller that relays a turn elsewhere: every output line of the client as it came,
    // the page file each time it is read (null when unreadable), and variables set for this
    // turn's client on top of the engine's environment.
    struct TurnOptions {
        std::function<void(const QByteArray& line)> outputLine;
        std::function<void(const QByteArray* pageFile)> pageFile;
        QProcessEnvironment environment;
    };

    // `clientDir` defaults to the client directory installed beside the app. The chat's state
    // directory is private to it, under `dataDirectory`; a saved session there is read back.
    static std::shared_ptr<CLIEngine> create(EngineKind kind, const QUuid& threadId,
                                             std::optional<QString> clientDir,
                                             const QString& dataDirectory,
                                             QProcessEnvironment baseEnvironment);
    ~CLIEngine() override;

    // The model's command-line tool: the CLAUDE or CODEX override alone when set, else the first
    // executable on the fixed search list and then the environment's PATH.
    static std::optional<QString> availableExecutable(EngineKind kind,
                                                      const QProcessEnvironment& environment);
    // The client directory installed beside this program.
    static QString defaultClientDirectory();

    std::optional<EngineError> start(EngineKind kind, const QUuid& threadId) override;
    EngineEventStream send(const QString& prompt) override;
    EngineEventStream send(const QString& prompt, TurnOptions options);
    void stop() override;
    void shutdown() override;

    const QString& stateDirectory() const { return stateDir_; }
    const Session& session() const { return session_; }

private:
    struct Turn;

    CLIEngine(EngineKind kind, const QUuid& threadId, QString clientDir, QString stateDir,
              QProcessEnvironment baseEnvironment);

    static QCoro::Task<> runSend(std::shared_ptr<CLIEngine> self, QString prompt,
                                 std::shared_ptr<Turn> turn, std::shared_ptr<Turn> previous);
    QCoro::Task<std::optional<EngineError>> turnBody(QString prompt, std::shared_ptr<Turn> turn);
    struct TurnResult;
    QCoro::Task<TurnResult> runTurn(QStringList arguments, QProcessEnvironment environment,
                                    std::shared_ptr<Turn> turn);
    void deliverPage(Turn& turn);
    std::optional<EngineError> storeSessionId(const QString& sessionId);

    QString path(const char* entry) const;

    const EngineKind kind_;
    const QUuid threadId_;
    const QString clientDir_;
    const QString stateDir_;
    const QProcessEnvironment baseEnvironment_;
    Session session_;
    std::shared_ptr<Turn> previousTurn_;
    std::shared_ptr<Turn> activeRun_;
    ExampleServiceSupervisor exampleService_;
};

}  // namespace zellori
