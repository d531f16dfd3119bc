// An in-process engine that plays the turns a test gives it, and an app model set up around it
// in a private data directory, for the tests of chats, sending, stopping and auto-continue.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUuid>

#include "Zellori/core/chats/app_model.h"
#include "Zellori/core/engines/engine.h"
#include "testing/temporary_directory.h"

namespace zellori::testing {

// One turn: its events, then the end of the stream (normally or with `error`), unless it is
// endless, when it stays open until the engine is stopped or the consumer stops listening.
struct ScriptedTurn {
    QList<EngineEvent> events;
    std::optional<EngineError> error;
    bool endless = false;
    // How long after the send the events arrive.
    std::chrono::milliseconds delay{0};
};

class ScriptedEngine : public Engine {
public:
    using Script = std::function<ScriptedTurn(const QString& prompt, int turnIndex)>;

    ScriptedEngine(EngineKind kind, QUuid threadId, Script script);
    ~ScriptedEngine() override;

    std::optional<EngineError> start(EngineKind kind, const QUuid& threadId) override;
    EngineEventStream send(const QString& prompt) override;
    // Ends the open turns with a cancellation error, as the local engine does.
    void stop() override;
    void shutdown() override;

    std::optional<EngineError> startError;
    QStringList prompts;
    int starts = 0;
    int stops = 0;
    int shutdowns = 0;
    // Open turns whose consumer stopped listening.
    int abandonedTurns = 0;
    bool hasOpenTurn() const;

private:
    EngineKind kind_;
    QUuid threadId_;
    Script script_;
    std::vector<std::shared_ptr<EngineEventSink>> openTurns_;
    // Events arrive on later turns of the event loop, as from a real engine; they die with it.
    std::unique_ptr<QObject> context_;
};

// Plain texts as a turn's assistant events.
ScriptedTurn textTurn(const QStringList& texts);

// Runs the event loop until `done` holds; false when it did not within a few seconds.
bool waitUntil(const std::function<bool()>& done, int milliseconds = 10000);

// A model in a fresh data directory whose chats get scripted engines.
class ScriptedModel {
public:
    explicit ScriptedModel(ScriptedEngine::Script script = {});
    ~ScriptedModel();

    std::filesystem::path directory() const { return directory_.path() / "data"; }
    QString dataDirectory() const { return QString::fromStdString(directory().string()); }
    std::filesystem::path archivePath() const { return directory() / "conversations.json"; }

    // A new model on the same directory and script, as at the app's next start. `whileClosed`
    // runs between the old model's shutdown and the new model's start.
    void restart(const std::function<void()>& whileClosed = {});
    AppModel& model() { return *model_; }
    std::shared_ptr<ScriptedEngine> engine(const QUuid& threadId) const;
    // Waits until no chat is busy; false when that did not happen.
    bool waitUntilIdle();

    ScriptedEngine::Script script;
    // Given to every engine the model makes.
    std::optional<EngineError> startError;

private:
    TemporaryDirectory directory_;
    std::map<QUuid, std::shared_ptr<ScriptedEngine>> engines_;
    std::unique_ptr<AppModel> model_;
};

}  // namespace zellori::testing
