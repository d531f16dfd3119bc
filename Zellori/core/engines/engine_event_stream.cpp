// The events of one turn on their way from the engine's task to the consumer.
#include "Zellori/core/engines/engine_event_stream.h"

#include <coroutine>

#include <QCoreApplication>
#include <QObject>
#include <QPointer>

namespace zellori {
namespace detail {

// One channel is shared by a stream, which the consumer reads, and a sink, which the engine
// writes. yield() queues events and next() takes them in order, suspending while the queue is
// empty; finish() ends the stream from the engine's side and cancel() from the consumer's. Only
// one consumer handle is stored, so a second next() must not be started while one is waiting.
struct EventChannel {
    std::deque<EngineEvent> events;
    bool finished = false;
    bool consumerGone = false;
    std::optional<EngineError> error;
    std::function<void()> terminationHandler;
    std::coroutine_handle<> waitingConsumer;
    // Context of the queued resumptions: they die with the channel.
    QObject context;

    // The consumer is resumed from the event loop, never from inside the producer's call, so
    // what the consumer does next (stop the engine, say) cannot pull the producer's state away
    // under its feet.
    void wakeConsumer() {
        if (!waitingConsumer)
            return;
        // The handle is cleared before the call is queued, so several events in a row resume the
        // consumer once.
        auto consumer = std::exchange(waitingConsumer, nullptr);
        QMetaObject::invokeMethod(
            &context, [consumer] { consumer.resume(); }, Qt::QueuedConnection);
    }

    void terminate() {
        if (finished || consumerGone)
            return;
        // Set before the handler runs, so events that the cancelled producer still yields are
        // dropped. The handler is taken out first and so runs at most once.
        consumerGone = true;
        events.clear();
        wakeConsumer();
        if (auto handler = std::exchange(terminationHandler, nullptr))
            handler();
    }
};

namespace {

struct ChannelAwaiter {
    EventChannel& channel;

    bool await_ready() const noexcept { return !channel.events.empty() || channel.finished; }
    void await_suspend(std::coroutine_handle<> consumer) noexcept {
        channel.waitingConsumer = consumer;
    }
    void await_resume() const noexcept {}
};

}  // namespace
}  // namespace detail

EngineEventStream::EngineEventStream(std::shared_ptr<detail::EventChannel> channel)
    : channel_(std::move(channel)) {}

EngineEventStream& EngineEventStream::operator=(EngineEventStream&& other) noexcept {
    // The old stream is cancelled before its channel is replaced, so its turn does not run on
    // unread.
    if (this != &other) {
        cancel();
        channel_ = std::move(other.channel_);
    }
    return *this;
}

EngineEventStream::~EngineEventStream() {
    cancel();
}

QCoro::Task<std::optional<EngineEvent>> EngineEventStream::next() {
    // This copy keeps the channel alive while the coroutine is suspended, even if the stream is
    // moved or destroyed meanwhile.
    auto channel = channel_;
    while (channel->events.empty() && !channel->finished && !channel->consumerGone) {
        co_await detail::ChannelAwaiter{*channel};
    }
    // Events queued before finish() are still handed out; nothing is returned only once the queue
    // is empty.
    if (channel->events.empty())
        co_return std::nullopt;
    EngineEvent event = std::move(channel->events.front());
    channel->events.pop_front();
    co_return event;
}

std::optional<EngineError> EngineEventStream::error() const {
    return channel_->error;
}

bool EngineEventStream::isFinished() const {
    return channel_->finished;
}

void EngineEventStream::cancel() {
    if (channel_)
        channel_->terminate();
}

EngineEventSink::EngineEventSink(std::shared_ptr<detail::EventChannel> channel)
    : channel_(std::move(channel)) {}

void EngineEventSink::yield(EngineEvent event) {
    if (channel_->finished || channel_->consumerGone)
        return;
    channel_->events.push_back(std::move(event));
    channel_->wakeConsumer();
}

void EngineEventSink::finish(std::optional<EngineError> error) {
    // Only an earlier finish() is checked, so a turn whose consumer has gone still records its end
    // and error.
    if (channel_->finished)
        return;
    channel_->finished = true;
    channel_->error = std::move(error);
    // After a normal end there is nothing left to cancel, and dropping the handler frees what it
    // captured.
    channel_->terminationHandler = nullptr;
    channel_->wakeConsumer();
}

bool EngineEventSink::isFinished() const {
    return channel_->finished;
}

void EngineEventSink::onTermination(std::function<void()> handler) {
    channel_->terminationHandler = std::move(handler);
}

std::pair<EngineEventStream, EngineEventSink> makeEngineEventStream() {
    auto channel = std::make_shared<detail::EventChannel>();
    return {EngineEventStream(channel), EngineEventSink(channel)};
}

}  // namespace zellori
