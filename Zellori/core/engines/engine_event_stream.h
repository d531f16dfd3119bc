// The events of one turn on their way from the engine's task to the consumer on the UI thread.
// The buffer has no limit; the stream ends normally or with an error, and a consumer that stops
// listening before the end (cancel, or dropping its stream) triggers the engine's termination
// handler, which cancels the turn.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <QCoro/QCoroTask>

#include "Zellori/core/engines/engine_error.h"
#include "Zellori/core/engines/engine_event.h"

namespace zellori {

namespace detail {
struct EventChannel;
}

// The consumer's end. Move-only; destroying it before the end counts as cancelling.
class EngineEventStream {
public:
    explicit EngineEventStream(std::shared_ptr<detail::EventChannel> channel);
    EngineEventStream(EngineEventStream&&) noexcept = default;
    EngineEventStream& operator=(EngineEventStream&&) noexcept;
    ~EngineEventStream();

    // The next event, or nothing once the stream has ended (see `error`).
    QCoro::Task<std::optional<EngineEvent>> next();
    // How the stream ended: nothing for a normal end (or while it runs).
    std::optional<EngineError> error() const;
    bool isFinished() const;
    // Stops listening; buffered and later events are dropped.
    void cancel();

private:
    std::shared_ptr<detail::EventChannel> channel_;
};

// The engine's end. Copies share the stream.
class EngineEventSink {
public:
    explicit EngineEventSink(std::shared_ptr<detail::EventChannel> channel);

    void yield(EngineEvent event);
    // Ends the stream; later calls and events are ignored.
    void finish(std::optional<EngineError> error = std::nullopt);
    bool isFinished() const;
    // Called once, when the consumer stops listening before the stream has ended.
    void onTermination(std::function<void()> handler);

private:
    std::shared_ptr<detail::EventChannel> channel_;
};

std::pair<EngineEventStream, EngineEventSink> makeEngineEventStream();

}  // namespace zellori
