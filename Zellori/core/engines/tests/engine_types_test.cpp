// The page record's archive form and the event stream between an engine's task and its consumer.
#include <gtest/gtest.h>

#include <QCoro/QCoroTask>
#include <QCoro/QCoroTimer>
#include <QTimer>

#include "Zellori/core/engines/engine_event_stream.h"
#include "Zellori/core/engines/engine_kind.h"

namespace zellori {
namespace {

using nlohmann::json;

// Checks the fixed names of the engine kinds, the JSON a page is stored as, and the stream that
// carries events from a sink to a coroutine. In the stream tests a timer plays the producer or the
// moment of cancelling, and waitFor runs the event loop until the consumer is done. A stream can
// end by being finished, cancelled or dropped, and the termination callback belongs to the last
// two.
TEST(EngineKind, RawValuesAndDisplayNames) {
    EXPECT_EQ(rawValue(EngineKind::claude), "claude");
    EXPECT_EQ(displayName(EngineKind::codex), "Codex");
    EXPECT_EQ(engineKindFromRawValue("codex"), EngineKind::codex);
    EXPECT_EQ(engineKindFromRawValue("Claude"), std::nullopt);
}

TEST(PageJSON, RoundTripsEveryField) {
    Page page{"https://a.example/",
              "# A",
              {{"go", Control::Kind::mutation, R"({"type":"object"})"}},
              {{"image/png", "AAAA"}}};
    json written = toJSON(page);
    // The schema is written as a JSON string and not as a nested object, so its text comes back
    // exactly as it was.
    EXPECT_EQ(written["controls"][0]["inputSchema"], R"({"type":"object"})");
    // Going through text also covers writing and parsing, not just the conversion in memory.
    EXPECT_EQ(pageFromJSON(json::parse(written.dump())), page);
}

// Stricter than reading a page document: here an image without data refuses the whole page instead
// of being dropped, and the schema must be a string. The images key may be left out.
TEST(PageJSON, RequiredKeysAndKinds) {
    struct Case {
        const char* text;
        bool reads;
    } cases[] = {
        {R"({"uri":"u","markdown":"m","controls":[]})", true},
        {R"({"markdown":"m","controls":[]})", false},
        {R"({"uri":"u","markdown":3,"controls":[]})", false},
        {R"({"uri":"u","markdown":"m"})", false},
        {R"({"uri":"u","markdown":"m","controls":[{"name":"a","kind":"link","inputSchema":"{}"}]})",
         false},
        {R"({"uri":"u","markdown":"m","controls":[{"name":"a","kind":"query","inputSchema":{}}]})",
         false},
        {R"({"uri":"u","markdown":"m","controls":[],"images":[{"mimeType":"image/png"}]})", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pageFromJSON(json::parse(c.text)).has_value(), c.reads) << c.text;
    }
    // Safe to dereference only because the first case above is the same text and must read.
    EXPECT_TRUE(
        pageFromJSON(json::parse(R"({"uri":"u","markdown":"m","controls":[]})"))->images.isEmpty());
}

// Collects every event of a stream, then its ending.
QCoro::Task<QList<EngineEvent>> drain(EngineEventStream& stream) {
    QList<EngineEvent> events;
    // An ended stream gives no event, whether it was finished or cancelled, so the caller looks at
    // the stream's error afterwards. The stream is held by reference and must outlive this task.
    while (auto event = co_await stream.next())
        events.push_back(*event);
    co_return events;
}

TEST(EngineEventStream, DeliversBufferedAndLaterEventsThenTheEnding) {
    auto [stream, sink] = makeEngineEventStream();
    sink.yield(AssistantText{"one"});
    // The delay lets the consumer take the first event and wait, so the later ones arrive while it
    // is suspended.
    QTimer::singleShot(20, [sink = sink]() mutable {
        sink.yield(ToolCall{"t", "{}"});
        sink.yield(PageChange{});
        sink.finish(CLIEngineError("failed"));
    });
    QList<EngineEvent> events = QCoro::waitFor(drain(stream));
    EXPECT_EQ(events,
              (QList<EngineEvent>{AssistantText{"one"}, ToolCall{"t", "{}"}, PageChange{}}));
    EXPECT_EQ(stream.error(), CLIEngineError("failed"));
}

TEST(EngineEventStream, AConsumerThatStopsListeningTerminatesTheTurnOnce) {
    int terminations = 0;
    {
        auto [stream, sink] = makeEngineEventStream();
        sink.onTermination([&] { ++terminations; });
        sink.yield(AssistantText{"ignored"});
        stream.cancel();
        stream.cancel();
        sink.yield(AssistantText{"dropped"});
        // Cancelling also discards what was already buffered: neither the event sent before it nor
        // the one sent after it arrives.
        EXPECT_FALSE(QCoro::waitFor(stream.next()).has_value());
    }
    EXPECT_EQ(terminations, 1);

    {
        auto [stream, sink] = makeEngineEventStream();
        // Leaving the block destroys the stream with no cancel and no finish, which takes the
        // count from 1 to 2.
        sink.onTermination([&] { ++terminations; });
    }
    EXPECT_EQ(terminations, 2) << "dropping the stream counts as stopping";

    {
        auto [stream, sink] = makeEngineEventStream();
        sink.onTermination([&] { ++terminations; });
        sink.finish();
    }
    EXPECT_EQ(terminations, 2) << "a finished stream has nothing to cancel";
}

TEST(EngineEventStream, CancellingWakesAWaitingConsumer) {
    auto [stream, sink] = makeEngineEventStream();
    QTimer::singleShot(20, [&stream = stream] { stream.cancel(); });
    EXPECT_TRUE(QCoro::waitFor(drain(stream)).isEmpty());
    // Cancelling comes from the consumer's side; it ends the waiting but does not count as the
    // producer having finished.
    EXPECT_FALSE(sink.isFinished());
}

}  // namespace
}  // namespace zellori
