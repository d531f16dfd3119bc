// The model family a chat is bound to for its whole life.
#include "Zellori/core/engines/engine_kind.h"

namespace zellori {

QString rawValue(EngineKind kind) {
    return kind == EngineKind::claude ? QStringLiteral("claude") : QStringLiteral("codex");
}

std::optional<EngineKind> engineKindFromRawValue(const QString& raw) {
    if (raw == QLatin1String("claude"))
        return EngineKind::claude;
    if (raw == QLatin1String("codex"))
        return EngineKind::codex;
    return std::nullopt;
}

QString displayName(EngineKind kind) {
    return kind == EngineKind::claude ? QStringLiteral("Claude") : QStringLiteral("Codex");
}

}  // namespace zellori
