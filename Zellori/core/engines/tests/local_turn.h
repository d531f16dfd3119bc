// Shared pieces of the local engine's tests: a client directory whose scripts the test writes,
// and a turn's events collected until its stream ends.
#pragma once

#include <filesystem>
#include <string>

#include <QCoro/QCoroTask>
#include <QList>
#include <QProcessEnvironment>

#include "Zellori/core/engines/cli_engine.h"
#include "testing/temporary_directory.h"
#include "testing/test_files.h"

namespace zellori::testing {

struct TurnOutcome {
    QList<EngineEvent> events;
    std::optional<EngineError> error;

    QList<QString> texts() const;
    QList<std::optional<Page>> pages() const;
};

QCoro::Task<TurnOutcome> collect(EngineEventStream stream);
TurnOutcome runTurn(Engine& engine, const QString& prompt);

// A folder with "client" (the client directory), "data" (the engines' data directory), a stand-in
// model tool for each family in "tools", and the base environment that names them.
class LocalSetup {
public:
    LocalSetup();

    std::filesystem::path root() const { return directory_.path(); }
    QString clientDir() const;
    QString dataDir() const;
    QProcessEnvironment environment;

    // Writes the client script of `kind` with `body` after a bash prologue.
    void writeScript(EngineKind kind, const std::string& body) const;
    std::shared_ptr<CLIEngine> engine(EngineKind kind, const QUuid& threadId) const;

private:
    TemporaryDirectory directory_;
};

}  // namespace zellori::testing
