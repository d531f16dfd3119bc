// The interface of the object that runs a chat's turns: on the chat host (RemoteEngine) or
// through a model command-line tool on this computer (CLIEngine). Engines are shared, never
// copied, and live on the UI thread; turns of one engine never overlap.
#pragma once

#include <optional>

#include <QString>
#include <QUuid>

#include "Zellori/core/engines/engine_error.h"
#include "Zellori/core/engines/engine_event_stream.h"
#include "Zellori/core/engines/engine_kind.h"

namespace zellori {

class Engine {
public:
    virtual ~Engine() = default;

    // Called at the beginning of every reply, so it is cheap and repeatable. Fails when the
    // kind or the chat differ from those the engine was created for.
    virtual std::optional<EngineError> start(EngineKind kind, const QUuid& threadId) = 0;
    // Starts a turn with `prompt` and returns its events at once; the turn waits for the
    // previous one of this engine to end first.
    virtual EngineEventStream send(const QString& prompt) = 0;
    // Cancels the turn in progress, if any.
    virtual void stop() = 0;
    // As stop, and releases what the engine holds for its life. The engine is not used again.
    virtual void shutdown() = 0;
};

// A chat identifier as the engines send and store it: lower case with hyphens, no braces.
inline QString lowercaseUUID(const QUuid& id) {
    return id.toString(QUuid::WithoutBraces);
}

}  // namespace zellori
