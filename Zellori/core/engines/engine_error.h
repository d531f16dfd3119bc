// How a turn fails: a condition the engine detected itself (a CLIEngineError, whose message is
// what the user reads), a platform failure passed on with its own description, or cancellation,
// which the app never shows as an error.
#pragma once

#include <QString>

namespace zellori {

struct EngineError {
    enum class Kind { engine, platform, cancelled };

    Kind kind = Kind::engine;
    QString description;

    bool isCancellation() const { return kind == Kind::cancelled; }
    bool operator==(const EngineError&) const = default;
};

inline EngineError CLIEngineError(QString message) {
    return {EngineError::Kind::engine, std::move(message)};
}
inline EngineError platformError(QString description) {
    return {EngineError::Kind::platform, std::move(description)};
}
inline EngineError cancellationError() {
    return {EngineError::Kind::cancelled, QStringLiteral("The operation was cancelled.")};
}

}  // namespace zellori
