// The chats the host runs turns for, and the relay of each turn's output as records.
#include "zellori_host/chat/chat_turns.h"

#include <nlohmann/json.hpp>

#include "common/json_members.h"
#include "common/json_text.h"

namespace zellori::host {
namespace {

using nlohmann::json;

std::string record(const char* type, json members = json::object()) {
    members["type"] = type;
    return compactJSON(members, Slashes::plain);
}

std::string providerRecord(const QByteArray& line) {
    json data = json::parse(line.begin(), line.end(), nullptr, false);
    // A line that is not JSON still reaches the app, which reads it as nothing.
    if (data.is_discarded())
        data = QString::fromUtf8(line).toStdString();
    return record("provider", {{"data", std::move(data)}});
}

}  // namespace

ChatTurns::ChatTurns(QString clientDir, QString dataDir, QProcessEnvironment environment)
    : clientDir_(std::move(clientDir)),
      dataDir_(std::move(dataDir)),
      environment_(std::move(environment)) {}

ChatTurns::~ChatTurns() {
    shutdown();
}

std::shared_ptr<RecordQueue> ChatTurns::startTurn(const TurnRequest& request) {
    if (running_.contains(request.threadId))
        return nullptr;
    auto records = std::make_shared<RecordQueue>();
    std::shared_ptr<CLIEngine> engine = engineFor(request);
    if (auto error = engine->start(request.engine, request.threadId)) {
        records->push(record("error", {{"message", error->description.toStdString()}}));
        records->finish();
        return records;
    }

    CLIEngine::TurnOptions options;
    options.outputLine = [records](const QByteArray& line) { records->push(providerRecord(line)); };
    options.pageFile = [records](const QByteArray* file) {
        if (!file)
            return;
        if (std::optional<json> page = parseObject({file->constData(), std::size_t(file->size())}))
            records->push(record("page", {{"data", std::move(*page)}}));
    };
    if (request.reasoningEffort) {
        options.environment.insert(QStringLiteral("ZELLORI_CODEX_REASONING_EFFORT"),
                                   *request.reasoningEffort);
    }
    running_[request.threadId] = {records, engine};
    relay(request.threadId, engine->send(request.text, std::move(options)), records);
    return records;
}

void ChatTurns::abandon(const std::shared_ptr<RecordQueue>& records) {
    for (auto& [threadId, turn] : running_) {
        // Stopping the engine rather than dropping the stream keeps the chat busy until its
        // client has really exited.
        if (turn.records == records)
            turn.engine->stop();
    }
}

void ChatTurns::shutdown() {
    for (auto& [threadId, engine] : engines_)
        engine->shutdown();
}

QCoro::Task<> ChatTurns::relay(QUuid threadId, EngineEventStream stream,
                               std::shared_ptr<RecordQueue> records) {
    // The events travel as the client's own lines; here only the ending matters.
    while (co_await stream.next()) {
    }
    if (auto error = stream.error()) {
        if (!error->isCancellation()) {
            records->push(record("error", {{"message", error->description.toStdString()}}));
        }
    } else {
        records->push(record("done"));
    }
    records->finish();
    running_.erase(threadId);
}

std::shared_ptr<CLIEngine> ChatTurns::engineFor(const TurnRequest& request) {
    auto& engine = engines_[request.threadId];
    if (!engine) {
        engine =
            CLIEngine::create(request.engine, request.threadId, clientDir_, dataDir_, environment_);
    }
    return engine;
}

}  // namespace zellori::host
