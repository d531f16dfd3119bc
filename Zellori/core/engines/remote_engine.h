// The engine that runs every turn on the chat host: one HTTPS request per turn, answered with a
// stream of newline-delimited JSON records that carry the model client's event lines and pages.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QFuture>
#include <QList>
#include <QNetworkAccessManager>
#include <QString>
#include <QUrl>
#include <QUuid>

#include "Zellori/core/async/cancellation.h"
#include "Zellori/core/engines/chat_authentication.h"
#include "Zellori/core/engines/engine.h"

namespace zellori {

// The "codexReasoningEffort" user setting: "default" when unset.
QString storedReasoningEffort();

// The token of the user's own chat host for requests to `origin`: read from the file
// ZELLORI_CHAT_TOKEN_FILE names when `origin` is the one ZELLORI_CHAT_ORIGIN names, and nothing
// otherwise. An error when that file cannot be read or holds no token.
std::optional<ChatToken> ownChatHostToken(const QUrl& origin);

// What a RemoteEngine takes from its surroundings; the defaults are the app's.
struct RemoteEngineConfiguration {
    // Only requests to this origin carry the device's credential.
    QUrl defaultOrigin = ChatAuthentication::defaultOrigin();
    std::function<QCoro::Task<ChatToken>()> token = &ChatAuthentication::token;
    // Requests to any other origin carry this token when there is one.
    std::function<std::optional<ChatToken>(const QUrl& origin)> hostToken = &ownChatHostToken;
    // Read at every send.
    std::function<QString()> reasoningEffort = &storedReasoningEffort;
    // A request fails when no byte moves for `idleTimeout`, or when it is not over after
    // `transferTimeout` (a long turn streams for many minutes).
    std::chrono::milliseconds idleTimeout{60'000};
    std::chrono::milliseconds transferTimeout{1'900'000};
};

// One record line of the chat host, read.
struct RemoteRecord {
    QList<EngineEvent> events;
    std::optional<QString> error;
    bool done = false;
};

// Reads one record line (without its line feed) for a chat of `kind`.
std::variant<RemoteRecord, EngineError> readRemoteRecord(const QByteArray& line, EngineKind kind);

class RemoteEngine : public Engine {
public:
    // `origin` defaults to ZELLORI_CHAT_ORIGIN when that is set and parses, else to the
    // configuration's default origin; `session` defaults to a new ephemeral session
    // (makeSession). Lives on the UI thread.
    RemoteEngine(EngineKind kind, const QUuid& threadId, std::optional<QUrl> origin = std::nullopt,
                 std::shared_ptr<QNetworkAccessManager> session = nullptr,
                 RemoteEngineConfiguration configuration = {});
    ~RemoteEngine() override;

    std::optional<EngineError> start(EngineKind kind, const QUuid& threadId) override;
    EngineEventStream send(const QString& prompt) override;
    // Cancels every turn of this engine that has not ended, the waiting ones included; a
    // cancelled turn ends its stream without an error.
    void stop() override;
    void shutdown() override;

    EngineKind kind() const { return kind_; }
    const QUuid& threadId() const { return threadId_; }
    const QUrl& origin() const { return origin_; }

    // A session that keeps nothing between requests: no cookies, no cache, no proxy, and no
    // redirect followed.
    static std::shared_ptr<QNetworkAccessManager> makeSession();

private:
    EngineKind kind_;
    QUuid threadId_;
    QUrl origin_;
    std::shared_ptr<QNetworkAccessManager> session_;
    RemoteEngineConfiguration configuration_;
    // Ends when the latest send's task has ended; the next send waits for it.
    QFuture<void> task_;
    std::vector<std::weak_ptr<Cancellation>> unfinishedTurns_;
};

}  // namespace zellori
