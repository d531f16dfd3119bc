// The local engine's session record and its file.
#include "Zellori/core/engines/cli_session.h"

#include <system_error>

#include <nlohmann/json.hpp>

#include "common/atomic_file.h"

namespace zellori {

// The session is stored as one JSON object, with optional members written only when set, and read
// back leniently. Saving reports a failed write as a platform error, while loading answers every
// unreadable file with nothing, which the engine takes as a fresh start.
std::optional<EngineError> saveSession(const Session& session, const QString& path) {
    nlohmann::json record = {{"provider", rawValue(session.provider).toStdString()}};
    if (session.sessionId)
        record["sessionId"] = session.sessionId->toStdString();
    // The key keeps its first name, so that sessions saved before still read.
    if (session.exampleServicePort)
        record["fixturePort"] = *session.exampleServicePort;
    try {
        writeFileAtomically(path.toStdString(), record.dump());
    } catch (const std::system_error& error) {
        return platformError(QString::fromLocal8Bit(error.what()));
    }
    return std::nullopt;
}

std::optional<Session> loadSession(const QString& path, EngineKind provider) {
    nlohmann::json record;
    try {
        record = nlohmann::json::parse(readFile(path.toStdString()));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // A value that is not an object is treated like a missing provider, and so is a record of
    // another kind, whose conversation id would be useless here.
    auto kind = record.is_object() ? record.find("provider") : record.end();
    if (kind == record.end() || *kind != rawValue(provider).toStdString())
        return std::nullopt;
    Session session{provider, std::nullopt, std::nullopt};
    if (auto id = record.find("sessionId"); id != record.end() && id->is_string()) {
        session.sessionId = QString::fromStdString(id->get<std::string>());
    }
    // The range is checked at full width before narrowing: 70000 is ignored, where a bare cast
    // would turn it into 4464. A bad port or id is skipped without rejecting the rest.
    if (auto port = record.find("fixturePort");
        port != record.end() && port->is_number_unsigned() && port->get<std::uint64_t>() <= 65535) {
        session.exampleServicePort = static_cast<std::uint16_t>(port->get<std::uint64_t>());
    }
    return session;
}

}  // namespace zellori
