// What a local engine remembers between turns: the model client's conversation identifier and
// the example service's port, kept in the chat's "session.json".
#pragma once

#include <cstdint>
#include <optional>

#include <QString>

#include "Zellori/core/engines/engine_error.h"
#include "Zellori/core/engines/engine_kind.h"

namespace zellori {

struct Session {
    EngineKind provider = EngineKind::claude;
    std::optional<QString> sessionId;
    std::optional<std::uint16_t> exampleServicePort;

    bool operator==(const Session&) const = default;
};

// Writes the whole record, replacing the file atomically (mode 0600).
std::optional<EngineError> saveSession(const Session& session, const QString& path);
// The record saved for `provider`, or nothing when there is none readable for that kind.
std::optional<Session> loadSession(const QString& path, EngineKind provider);

}  // namespace zellori
