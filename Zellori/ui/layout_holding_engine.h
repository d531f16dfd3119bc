// The engine of the busy layout snapshot: every turn stays open and never says anything, so its
// chat stays responding until the engine is stopped.
#pragma once

#include <optional>

#include "Zellori/core/engines/engine.h"

namespace zellori {

class LayoutHoldingEngine : public Engine {
public:
    std::optional<EngineError> start(EngineKind, const QUuid&) override { return std::nullopt; }
    // Replaces any turn held before.
    EngineEventStream send(const QString& prompt) override;
    // End the held turn normally, if there is one.
    void stop() override;
    void shutdown() override { stop(); }

private:
    std::optional<EngineEventSink> continuation_;
};

}  // namespace zellori
