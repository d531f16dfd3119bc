// The model family a chat is bound to for its whole life.
#pragma once

#include <optional>

#include <QString>

namespace zellori {

enum class EngineKind { claude, codex };

// How a kind is written in every JSON document: "claude", "codex".
QString rawValue(EngineKind kind);
std::optional<EngineKind> engineKindFromRawValue(const QString& raw);
// How a kind is named to the user: "Claude", "Codex".
QString displayName(EngineKind kind);

}  // namespace zellori
