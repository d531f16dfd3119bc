// An in-process engine that plays scripted turns, and a model around it.
#include "testing/scripted_engine.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

namespace zellori::testing {

ScriptedEngine::ScriptedEngine(EngineKind kind, QUuid threadId, Script script)
    : kind_(kind),
      threadId_(threadId),
      script_(std::move(script)),
      context_(std::make_unique<QObject>()) {}

ScriptedEngine::~ScriptedEngine() {
    stop();
}

std::optional<EngineError> ScriptedEngine::start(EngineKind kind, const QUuid& threadId) {
    // Counted before the checks, so a refused start shows up in `starts` too.
    ++starts;
    if (kind != kind_ || threadId != threadId_)
        return CLIEngineError(QStringLiteral("Start a new chat to change providers."));
    return startError;
}

EngineEventStream ScriptedEngine::send(const QString& prompt) {
    // The size before the append is the turn's index: the first prompt gets 0, the second 1.
    const int index = static_cast<int>(prompts.size());
    prompts << prompt;
    ScriptedTurn turn = script_ ? script_(prompt, index) : textTurn({QStringLiteral("ok")});
    auto [stream, sink] = makeEngineEventStream();
    auto shared = std::make_shared<EngineEventSink>(sink);
    // Only endless turns are kept in `openTurns_`. Their sinks must outlive this call so that
    // stop() can finish them, while an ordinary turn is finished by its own timer.
    if (turn.endless) {
        openTurns_.push_back(shared);
        shared->onTermination([this] { ++abandonedTurns; });
    }
    // Read out first, because the next statement moves `turn` into the lambda and the order in
    // which call arguments are evaluated is not fixed.
    const auto delay = turn.delay;
    // With `context_` as the timer's context, a turn still waiting when the engine is destroyed is
    // dropped. The lambda owns its sink and turn and does not touch the engine.
    QTimer::singleShot(delay, context_.get(), [shared, turn = std::move(turn)] {
        for (const EngineEvent& event : turn.events)
            shared->yield(event);
        if (!turn.endless)
            shared->finish(turn.error);
    });
    return std::move(stream);
}

void ScriptedEngine::stop() {
    ++stops;
    // The list is emptied before any sink is finished, so a second stop(), even one made from
    // within finish(), finds nothing left to end.
    for (const auto& sink : std::exchange(openTurns_, {}))
        sink->finish(cancellationError());
}

void ScriptedEngine::shutdown() {
    ++shutdowns;
    // This also raises `stops`, as the destructor does, so tests that count stops must allow for
    // it.
    stop();
}

bool ScriptedEngine::hasOpenTurn() const {
    for (const auto& sink : openTurns_) {
        if (!sink->isFinished())
            return true;
    }
    return false;
}

ScriptedTurn textTurn(const QStringList& texts) {
    ScriptedTurn turn;
    for (const QString& text : texts)
        turn.events << AssistantText{text};
    return turn;
}

bool waitUntil(const std::function<bool()>& done, int milliseconds) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > milliseconds)
            return false;
        // Waits at most 20 ms for an event, so `done` is asked again even when the loop has
        // nothing to deliver.
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}

ScriptedModel::ScriptedModel(ScriptedEngine::Script script) : script(std::move(script)) {
    restart();
}

ScriptedModel::~ScriptedModel() {
    // Let cancelled replies reach their end, so that no coroutine outlives the test.
    if (model_) {
        // The order matters: shutdown() first, so that the busy chats can end, then the event loop
        // runs until they have, and only then may the model be destroyed.
        model_->shutdown();
        waitUntilIdle();
    }
}

void ScriptedModel::restart(const std::function<void()>& whileClosed) {
    if (model_) {
        model_->shutdown();
        waitUntilIdle();
        model_.reset();
    }
    // There is no model at this point, so `whileClosed` must not call model(). It can work on the
    // data directory with nothing else holding it open.
    if (whileClosed)
        whileClosed();
    engines_.clear();
    model_ = std::make_unique<AppModel>(
        dataDirectory(), [this](EngineKind kind, QUuid id) -> std::shared_ptr<Engine> {
            // `script` and `startError` are read when an engine is made. Changing them later
            // affects engines made from then on, not the existing ones.
            auto engine = std::make_shared<ScriptedEngine>(kind, id, script);
            engine->startError = startError;
            engines_[id] = engine;
            return engine;
        });
}

std::shared_ptr<ScriptedEngine> ScriptedModel::engine(const QUuid& threadId) const {
    auto found = engines_.find(threadId);
    // Null until the model has asked for an engine for this thread, and again after a restart,
    // which forgets the earlier engines.
    return found == engines_.end() ? nullptr : found->second;
}

bool ScriptedModel::waitUntilIdle() {
    return waitUntil([this] { return model_->busyThreadIds().isEmpty(); });
}

}  // namespace zellori::testing
