// Reads what a model client prints: one JSON event line at a time (the Claude command-line tool's
// streaming output, or the Codex event form of the bridge), and page documents (the tool server's
// page file, or the page of a chat-host record). Malformed input yields nothing; it never fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <QList>
#include <QString>
#include <nlohmann/json.hpp>

#include "Zellori/core/engines/engine_event.h"
#include "Zellori/core/engines/engine_kind.h"

namespace zellori::EngineOutputParser {

struct Output {
    QList<EngineEvent> events;
    std::optional<QString> sessionId;
    std::optional<QString> error;
    // A tool call finished, so the page file may have changed.
    bool pageChanged = false;
};

// `line` is UTF-8 JSON text without its line feed.
Output parse(std::string_view line, EngineKind kind);
// The same for a line already parsed, which saves reading it twice.
Output parseValue(const nlohmann::json& line, EngineKind kind);

// Page documents over 12 MiB read as nothing, whatever they hold.
std::optional<Page> page(std::string_view data);

// Any JSON value as compact text with sorted keys and "/" escaped; invalid UTF-8 is replaced.
QString compactJSON(const nlohmann::json& value);

}  // namespace zellori::EngineOutputParser
