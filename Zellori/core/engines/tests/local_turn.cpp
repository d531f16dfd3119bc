// Shared pieces of the local engine's tests.
#include "Zellori/core/engines/tests/local_turn.h"

namespace zellori::testing {

// Walks the events in arrival order and skips the other variants, so the position of a text among
// tool calls or page changes is lost; `events` still has it.
QList<QString> TurnOutcome::texts() const {
    QList<QString> result;
    for (const EngineEvent& event : events) {
        if (auto text = std::get_if<AssistantText>(&event))
            result << text->text;
    }
    return result;
}

// Returns optionals so that a page change without a page can keep its place in the sequence.
QList<std::optional<Page>> TurnOutcome::pages() const {
    QList<std::optional<Page>> result;
    for (const EngineEvent& event : events) {
        if (auto change = std::get_if<PageChange>(&event))
            result << change->page;
    }
    return result;
}

// Takes the stream by value, so the coroutine frame owns it across each suspension.
QCoro::Task<TurnOutcome> collect(EngineEventStream stream) {
    TurnOutcome outcome;
    while (auto event = co_await stream.next())
        outcome.events << *event;
    // The error is read after `next()` has come back empty, which marks the end of the stream.
    outcome.error = stream.error();
    co_return outcome;
}

// Blocks the caller but runs an event loop meanwhile, which the turn needs to progress.
TurnOutcome runTurn(Engine& engine, const QString& prompt) {
    return QCoro::waitFor(collect(engine.send(prompt)));
}

LocalSetup::LocalSetup() : environment(QProcessEnvironment::systemEnvironment()) {
    // Each variable is the tool's name in upper case: "claude" gives CLAUDE, holding the path of a
    // script that exits with 0.
    for (const char* tool : {"claude", "codex"}) {
        writeExecutable(root() / "tools" / tool, "#!/bin/sh\nexit 0\n");
        environment.insert(QString::fromLatin1(tool).toUpper(),
                           QString::fromStdString((root() / "tools" / tool).string()));
    }
    // Removed from the copied system environment, so that a developer's shell cannot change what
    // the tests see.
    environment.remove(QStringLiteral("ZELLORI_DEMO"));
    environment.remove(QStringLiteral("ZELLORI_SKIP_FIXTURE"));
}

QString LocalSetup::clientDir() const {
    return QString::fromStdString((root() / "client").string());
}

QString LocalSetup::dataDir() const {
    return QString::fromStdString((root() / "data").string());
}

// With `set -u`, a body that reads an unset variable fails instead of going on with an empty
// string.
void LocalSetup::writeScript(EngineKind kind, const std::string& body) const {
    writeExecutable(root() / "client" / "bin" / ("run-" + rawValue(kind).toStdString() + ".sh"),
                    "#!/bin/bash\nset -u\n" + body);
}

std::shared_ptr<CLIEngine> LocalSetup::engine(EngineKind kind, const QUuid& threadId) const {
    return CLIEngine::create(kind, threadId, clientDir(), dataDir(), environment);
}

}  // namespace zellori::testing
