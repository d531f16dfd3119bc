// The engine of the busy layout snapshot.
#include "Zellori/ui/layout_holding_engine.h"

namespace zellori {

EngineEventStream LayoutHoldingEngine::send(const QString&) {
    auto [stream, sink] = makeEngineEventStream();
    continuation_ = std::move(sink);
    return std::move(stream);
}

void LayoutHoldingEngine::stop() {
    if (std::optional<EngineEventSink> continuation = std::exchange(continuation_, std::nullopt))
        continuation->finish();
}

}  // namespace zellori
