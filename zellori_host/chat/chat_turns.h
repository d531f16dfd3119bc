// The chats the host runs turns for, on the UI thread: one local engine per chat, at most one
// turn per chat at a time, each turn's client output relayed as records.
#pragma once

#include <map>
#include <memory>
#include <optional>

#include <QCoro/QCoroTask>
#include <QObject>
#include <QProcessEnvironment>
#include <QString>
#include <QUuid>

#include "Zellori/core/engines/cli_engine.h"
#include "zellori_host/chat/record_queue.h"

namespace zellori::host {

struct TurnRequest {
    EngineKind engine = EngineKind::claude;
    QUuid threadId;
    QString text;
    std::optional<QString> reasoningEffort;
};

class ChatTurns : public QObject {
    Q_OBJECT

public:
    ChatTurns(QString clientDir, QString dataDir, QProcessEnvironment environment);
    ~ChatTurns() override;

    // Starts the turn and returns its records; nothing when a turn of that chat still runs.
    std::shared_ptr<RecordQueue> startTurn(const TurnRequest& request);
    // The client of `records` went away: stops its turn.
    void abandon(const std::shared_ptr<RecordQueue>& records);
    // Stops every turn and every chat's example service.
    void shutdown();

private:
    struct RunningTurn {
        std::shared_ptr<RecordQueue> records;
        std::shared_ptr<CLIEngine> engine;
    };

    QCoro::Task<> relay(QUuid threadId, EngineEventStream stream,
                        std::shared_ptr<RecordQueue> records);
    std::shared_ptr<CLIEngine> engineFor(const TurnRequest& request);

    const QString clientDir_;
    const QString dataDir_;
    const QProcessEnvironment environment_;
    std::map<QUuid, std::shared_ptr<CLIEngine>> engines_;
    std::map<QUuid, RunningTurn> running_;
};

}  // namespace zellori::host
