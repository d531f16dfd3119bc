// The remote engine against a stand-in chat host on 127.0.0.1: the request it sends, the records
// it reads, the statuses it handles, its retries, timeouts and cancellation.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <QCoreApplication>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <nlohmann/json.hpp>

#include "Zellori/core/engines/remote_engine.h"
#include "testing/loopback_chat_host.h"

namespace zellori {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::claudeText;
using testing::doneLine;
using testing::heartbeatLine;
using testing::LoopbackChatHost;
using testing::processEventsUntil;
using testing::providerLine;
using testing::RecordedRequest;
using testing::respond;
using testing::runToEnd;
using testing::streamPieces;
using testing::StreamResult;

// Table rows print as their names, which also keeps the test names that CTest lists stable.
template <typename Row>
requires requires(const Row& row) {
    // The constraint limits this overload to types that have a `name`; other values keep the
    // printing GoogleTest gives them.
    row.name;
}
void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

// The same identifier in two spellings: Qt parses the braced upper-case form, while the request
// body must carry `chatIdText`, lower case and without braces.
const QUuid chatId = QUuid::fromString(QStringLiteral("{6F9619FF-8B86-D011-B42D-00C04FC964FF}"));
const std::string chatIdText = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
// The `.invalid` domain is reserved and does not resolve, so a request sent here by mistake
// reaches no real host.
const QUrl elsewhereOrigin(QStringLiteral("https://chat.example.invalid"));
// Expected whenever a bad status comes with a body that yields no error string of its own.
const QString cannotReach = QStringLiteral(
    "Cannot reach the chat host. Check your Internet connection and device pairing.");
// Expected when the response body finishes without a `done` record, even if the status was 200 and
// some events had already been delivered.
const QString endedEarly =
    QStringLiteral("Connection to chat host ended before completion. The message was not retried.");

// The default origin is never the test host unless a test says so, and then the credential
// comes from the test; reading it for any other origin fails the test.
RemoteEngineConfiguration configuration(QString reasoningEffort = QStringLiteral("default")) {
    RemoteEngineConfiguration result;
    result.defaultOrigin = elsewhereOrigin;
    // An unexpected read is reported twice: `ADD_FAILURE` marks the test as failed without
    // stopping it, and the returned error gives the turn a definite end instead of a made-up
    // credential.
    result.token = []() -> QCoro::Task<ChatToken> {
        ADD_FAILURE() << "the credential was read for an origin that gets none";
        co_return CLIEngineError(QStringLiteral("no credential here"));
    };
    // Captures the string by value because the callback outlives this function's parameter.
    result.reasoningEffort = [reasoningEffort] { return reasoningEffort; };
    return result;
}

// Passes the host's address as the explicit origin. It differs from `defaultOrigin` unless the
// test changes the settings, so by default these turns carry no credential.
std::shared_ptr<RemoteEngine> engineFor(const LoopbackChatHost& host,
                                        EngineKind kind = EngineKind::claude,
                                        RemoteEngineConfiguration settings = configuration()) {
    return std::make_shared<RemoteEngine>(kind, chatId, host.origin(), nullptr,
                                          std::move(settings));
}

// Sets an environment variable for one test and puts the old state back afterwards.
class ScopedEnvironment {
public:
    // The old value is saved in the initializer list, before the body overwrites it. `qgetenv`
    // gives an empty array both for an unset and for an empty variable, so the separate check is
    // needed to restore the right one of the two.
    ScopedEnvironment(const char* name, std::optional<QByteArray> value)
        : name_(name),
          old_(qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt) {
        set(value);
    }
    // An `old_` without a value removes the variable again. Nested guards for the same name
    // restore correctly because locals are destroyed in reverse order.
    ~ScopedEnvironment() { set(old_); }

private:
    void set(const std::optional<QByteArray>& value) {
        if (value)
            qputenv(name_, *value);
        else
            qunsetenv(name_);
    }

    // Only the pointer is kept, so the name must outlive the guard; the callers here pass string
    // literals.
    const char* name_;
    std::optional<QByteArray> old_;
};

// A 200 stream that writes `first`, then a heartbeat every 20 ms until the client has closed the
// connection (or ten seconds have passed), and notes whether it saw the close.
LoopbackChatHost::Handler streamUntilClosed(std::string first,
                                            std::shared_ptr<std::atomic<bool>> closed) {
    // Both lambdas capture by value, since the host runs them after this function has returned.
    // The shared atomic carries the result from the host's thread to the test's thread.
    return [first, closed](const httplib::Request&, httplib::Response& response) {
        response.status = 200;
        response.set_chunked_content_provider(
            "application/x-ndjson", [first, closed](std::size_t, httplib::DataSink& sink) {
                // A failed write is how the host learns that the client has gone. Returning false
                // then aborts the response.
                if (!sink.write(first.data(), first.size())) {
                    *closed = true;
                    return false;
                }
                // 500 beats of 20 ms make the ten seconds. If they run out, `closed` stays false,
                // so a test that waits for it fails rather than hangs.
                for (int beat = 0; beat < 500; ++beat) {
                    std::this_thread::sleep_for(20ms);
                    if (!sink.write(heartbeatLine.data(), heartbeatLine.size())) {
                        *closed = true;
                        return false;
                    }
                }
                // Ends the body properly but without a `done` record, so a client that is still
                // reading sees a stream that stopped early.
                sink.done();
                return true;
            });
    };
}

// A 200 stream that writes `first` and then nothing until `release` is set (at most ten seconds).
LoopbackChatHost::Handler stallAfter(std::string first,
                                     std::shared_ptr<std::atomic<bool>> release) {
    return [first, release](const httplib::Request&, httplib::Response& response) {
        response.status = 200;
        response.set_chunked_content_provider(
            "application/x-ndjson", [first, release](std::size_t, httplib::DataSink& sink) {
                // The first write goes out before the wait, so the client has an event in hand
                // when the silence starts.
                sink.write(first.data(), first.size());
                // Polls every 20 ms, so the handler ends soon after the test sets `release`; the
                // limit of 500 rounds keeps a failed test from holding the host's thread for good.
                for (int wait = 0; wait < 500 && !*release; ++wait)
                    std::this_thread::sleep_for(20ms);
                sink.done();
                return true;
            });
    };
}

// Builds the expected list for turns that yield nothing but assistant text. The values are read as
// UTF-8.
QList<EngineEvent> texts(std::initializer_list<const char*> values) {
    QList<EngineEvent> events;
    for (const char* value : values)
        events.push_back(AssistantText{QString::fromUtf8(value)});
    return events;
}

// Comparing parsed JSON makes the checks independent of key order, spacing and escaping style. A
// body that is not JSON throws, which GoogleTest reports as a failure.
json bodyOf(const RecordedRequest& request) {
    return json::parse(request.body);
}

// start

TEST(RemoteEngineStart, AcceptsItsOwnKindAndChatAndRefusesOthers) {
    RemoteEngine engine(EngineKind::codex, chatId, elsewhereOrigin, nullptr, configuration());
    const auto mismatch = CLIEngineError(QStringLiteral("Start a new chat to change providers."));
    // Starting twice with the same values must succeed both times, so a start does not use the
    // engine up.
    EXPECT_EQ(engine.start(EngineKind::codex, chatId), std::nullopt);
    EXPECT_EQ(engine.start(EngineKind::codex, chatId), std::nullopt);
    EXPECT_EQ(engine.start(EngineKind::claude, chatId), mismatch);
    EXPECT_EQ(engine.start(EngineKind::codex, QUuid::createUuid()), mismatch);
    // Repeated after the two refusals to show that a refused start leaves the engine usable for
    // its own chat.
    EXPECT_EQ(engine.start(EngineKind::codex, chatId), std::nullopt);
}

// Where requests go

struct OriginCase {
    // In `environment`, no value means that the variable is unset, while an empty array means that
    // it is set to nothing. Both rows must fall back to the default origin, but they reach it from
    // different states.
    const char* name;
    std::optional<QUrl> argument;
    std::optional<QByteArray> environment;
    QUrl expected;
};

class RemoteEngineOrigin : public ::testing::TestWithParam<OriginCase> {};

TEST_P(RemoteEngineOrigin, ComesFromArgumentThenEnvironmentThenDefault) {
    const OriginCase& c = GetParam();
    // Set before the engine is built and kept until after the check, so the result does not depend
    // on when the engine reads the variable. The guard also hides a value from the developer's own
    // shell.
    ScopedEnvironment environment("ZELLORI_CHAT_ORIGIN", c.environment);
    RemoteEngine engine(EngineKind::claude, chatId, c.argument, nullptr, configuration());
    EXPECT_EQ(engine.origin(), c.expected);
}

const QUrl argumentOrigin(QStringLiteral("http://127.0.0.1:9/"));
const QUrl environmentOrigin(QStringLiteral("https://staging.example.invalid"));

// An unusable variable is passed over without an error. "staging.example.invalid" has no scheme,
// so `QUrl` takes it for a relative path, and the last malformed value has a space in the host and
// a port that is not a number; both give the default origin.
INSTANTIATE_TEST_SUITE_P(
    Cases, RemoteEngineOrigin,
    ::testing::Values(OriginCase{"argument_wins", argumentOrigin, "https://staging.example.invalid",
                                 argumentOrigin},
                      OriginCase{"environment", std::nullopt, "https://staging.example.invalid",
                                 environmentOrigin},
                      OriginCase{"environment_empty", std::nullopt, "", elsewhereOrigin},
                      OriginCase{"environment_without_scheme", std::nullopt,
                                 "staging.example.invalid", elsewhereOrigin},
                      OriginCase{"environment_unparseable", std::nullopt, "https://exa mple:port",
                                 elsewhereOrigin},
                      OriginCase{"unset", std::nullopt, std::nullopt, elsewhereOrigin}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RemoteEngineRequest, PostsTheTurnWithItsHeadersAndBody) {
    LoopbackChatHost host;
    host.answer({streamPieces({claudeText("hi"), doneLine})});
    auto engine = engineFor(host);

    // The quotes, the slash and the non-ASCII letters check that the prompt survives JSON escaping
    // and UTF-8 encoding unchanged.
    StreamResult result = runToEnd(engine->send(QStringLiteral("Open \"notes\" / ünïcode")));

    EXPECT_EQ(result.error, std::nullopt);
    EXPECT_EQ(result.events, texts({"hi"}));
    auto requests = host.requests();
    // Must be an `ASSERT`: the lines below index the list, and going on with an empty one would be
    // undefined behaviour.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/chat/turn");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].header("Accept"), "application/x-ndjson");
    // `std::nullopt` means that the header is absent, which is stricter than empty. The host is
    // not the default origin here, so no credential belongs in the request.
    EXPECT_EQ(requests[0].header("Authorization"), std::nullopt);
    EXPECT_EQ(requests[0].header("Cookie"), std::nullopt);
    EXPECT_EQ(bodyOf(requests[0]), (json{{"engine", "claude"},
                                         {"threadId", chatIdText},
                                         {"text", "Open \"notes\" / ünïcode"}}));
}

TEST(RemoteEngineRequest, AppendsTheTurnPathToAnOriginWithAPath) {
    // The host is told to serve the longer path, because the turn's path is expected to follow
    // whatever path the origin already has.
    LoopbackChatHost host("/base/chat/turn");
    host.answer({streamPieces({doneLine})});
    QUrl origin = host.origin();
    // "/base" plus "/chat/turn" must give "/base/chat/turn". Resolving "/chat/turn" as an absolute
    // reference against the origin would drop "/base" and fail this test.
    origin.setPath(QStringLiteral("/base"));
    RemoteEngine engine(EngineKind::claude, chatId, origin, nullptr, configuration());

    StreamResult result = runToEnd(engine.send(QStringLiteral("x")));

    EXPECT_EQ(result.error, std::nullopt);
    auto requests = host.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/base/chat/turn");
}

struct EffortCase {
    const char* name;
    EngineKind kind;
    QString preference;
    // No value means that the field must be missing from the body altogether, not sent as null or
    // as an empty string.
    std::optional<std::string> sent;
};

class RemoteEngineReasoningEffort : public ::testing::TestWithParam<EffortCase> {};

TEST_P(RemoteEngineReasoningEffort, IsSentOnlyForCodexAndOnlyForKnownLevels) {
    const EffortCase& c = GetParam();
    LoopbackChatHost host;
    host.answer({streamPieces({doneLine})});
    auto engine = engineFor(host, c.kind, configuration(c.preference));

    StreamResult result = runToEnd(engine->send(QStringLiteral("go")));

    EXPECT_EQ(result.error, std::nullopt);
    auto requests = host.requests();
    ASSERT_EQ(requests.size(), 1u);
    json body = bodyOf(requests[0]);
    EXPECT_EQ(body["engine"], c.kind == EngineKind::codex ? "codex" : "claude");
    if (c.sent) {
        // `value` with a null default turns a missing field into an ordinary mismatch instead of
        // an exception.
        EXPECT_EQ(body.value("reasoningEffort", json()), *c.sent);
    } else {
        // Uses `contains` because `operator[]` on a non-const JSON object inserts a missing key as
        // null and would hide the difference between absent and null.
        EXPECT_FALSE(body.contains("reasoningEffort")) << body.dump();
    }
}

// Levels are matched exactly: "HIGH" is dropped although "high" is sent, and "max" is dropped
// rather than lowered to "xhigh". The last row uses a level that is valid for Codex, so it is the
// engine kind alone that keeps the field out.
INSTANTIATE_TEST_SUITE_P(
    Cases, RemoteEngineReasoningEffort,
    ::testing::Values(EffortCase{"codex_low", EngineKind::codex, "low", "low"},
                      EffortCase{"codex_medium", EngineKind::codex, "medium", "medium"},
                      EffortCase{"codex_high", EngineKind::codex, "high", "high"},
                      EffortCase{"codex_xhigh", EngineKind::codex, "xhigh", "xhigh"},
                      EffortCase{"codex_max", EngineKind::codex, "max", std::nullopt},
                      EffortCase{"codex_default", EngineKind::codex, "default", std::nullopt},
                      EffortCase{"codex_upper_case", EngineKind::codex, "HIGH", std::nullopt},
                      EffortCase{"claude_xhigh", EngineKind::claude, "xhigh", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RemoteEngineReasoningEffort, ComesFromTheUserSettingWithDefault) {
    QTemporaryDir settingsDir;
    ASSERT_TRUE(settingsDir.isValid());
    // The format, path and names must be set before the first `QSettings` object below, since its
    // default constructor takes them from these globals. They point at a temporary folder, so the
    // user's real settings are neither read nor changed. They are not put back, but the turns in
    // this file take their effort from `configuration`, not from the stored setting.
    QSettings::setDefaultFormat(QSettings::IniFormat);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settingsDir.path());
    QCoreApplication::setOrganizationName(QStringLiteral("ZelloriTests"));
    QCoreApplication::setApplicationName(QStringLiteral("RemoteEngineTest"));

    // Checked before anything is written, while the new folder is still empty; this covers the
    // fallback for a missing key.
    EXPECT_EQ(storedReasoningEffort(), QStringLiteral("default"));
    // The temporary object is destroyed at the end of the statement, which writes the value out
    // before the next line reads it back.
    QSettings().setValue(QStringLiteral("codexReasoningEffort"), QStringLiteral("xhigh"));
    EXPECT_EQ(storedReasoningEffort(), QStringLiteral("xhigh"));
}

// The credential

TEST(RemoteEngineCredential, IsSentToTheDefaultOrigin) {
    LoopbackChatHost host;
    host.answer({streamPieces({doneLine})});
    auto settings = configuration();
    // The credential belongs to the default origin, so the test makes the host's address the
    // default. This has to happen after the host exists, because its origin is known only then.
    settings.defaultOrigin = host.origin();
    settings.token = []() -> QCoro::Task<ChatToken> { co_return QStringLiteral("0123abcd"); };
    auto engine = engineFor(host, EngineKind::claude, settings);

    StreamResult result = runToEnd(engine->send(QStringLiteral("x")));

    EXPECT_EQ(result.error, std::nullopt);
    auto requests = host.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer 0123abcd");
}

TEST(RemoteEngineCredential, ThatCannotBeReadEndsTheTurnBeforeAnyRequest) {
    LoopbackChatHost host;
    host.answer({streamPieces({doneLine})});
    auto settings = configuration();
    settings.defaultOrigin = host.origin();
    // Kept in a variable so that the check can require the very same error: the turn must pass it
    // on unchanged, not wrap or replace it.
    const auto missing = CLIEngineError(QStringLiteral("no pairing"));
    // The captured error lives in the closure, not in the coroutine's frame, so the closure must
    // exist for as long as the task runs.
    settings.token = [missing]() -> QCoro::Task<ChatToken> { co_return missing; };
    auto engine = engineFor(host, EngineKind::claude, settings);

    StreamResult result = runToEnd(engine->send(QStringLiteral("x")));

    EXPECT_EQ(result.error, missing);
    // The host has a good answer ready, so an empty list shows that the credential is obtained
    // before the connection is used, not that the request failed.
    EXPECT_TRUE(host.requests().empty());
}

TEST(RemoteEngineCredential, IsNotSentToTheOriginOfTheEnvironment) {
    LoopbackChatHost host;
    host.answer({streamPieces({claudeText("elsewhere"), doneLine})});
    // The variable needs the host's actual address, so the guard comes after the host. The engine
    // below gets no explicit origin and therefore takes this one.
    ScopedEnvironment environment("ZELLORI_CHAT_ORIGIN", host.origin().toString().toUtf8());
    // The default configuration reads nothing here: `configuration` fails on any read.
    RemoteEngine engine(EngineKind::claude, chatId, std::nullopt, nullptr, configuration());

    StreamResult result = runToEnd(engine.send(QStringLiteral("x")));

    EXPECT_EQ(result.error, std::nullopt);
    EXPECT_EQ(result.events, texts({"elsewhere"}));
    auto requests = host.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Authorization"), std::nullopt);
}

// The token of the user's own host

// A token file with `contents` in a folder of the test, named by ZELLORI_CHAT_TOKEN_FILE.
class TokenFile {
public:
    // Members are initialized in the order of their declaration: the folder, then the path inside
    // it, then the variable that names the path. On destruction the variable is restored first and
    // the folder is deleted last.
    explicit TokenFile(std::optional<QByteArray> contents)
        : path_(folder_.filePath(QStringLiteral("token"))),
          environment_("ZELLORI_CHAT_TOKEN_FILE", path_.toUtf8()) {
        // The local `QFile` closes at the end of the constructor, so the contents are on disk
        // before an engine can read them.
        QFile file(path_);
        // Without contents the file is not created, yet the variable still names its path. That is
        // how a test gets a token file that does not exist.
        if (contents && (!file.open(QIODevice::WriteOnly) || file.write(*contents) < 0))
            ADD_FAILURE() << "cannot write " << path_.toStdString();
    }
    const QString& path() const { return path_; }

private:
    QTemporaryDir folder_;
    QString path_;
    ScopedEnvironment environment_;
};

TEST(RemoteEngineHostToken, GoesOnlyToTheHostTheEnvironmentNames) {
    struct Case {
        const char* name;
        // When false, the variable names a different address and the test host is passed as the
        // explicit origin instead. The token file is there in both rows, so its mere presence must
        // not be enough to send the token.
        bool hostIsTheEnvironmentsOrigin;
        std::optional<std::string> authorization;
    } cases[] = {
        {"the environment's host", true, "Bearer 5ec12e7-token"},
        {"another host", false, std::nullopt},
    };
    for (const Case& c : cases) {
        LoopbackChatHost host;
        host.answer({streamPieces({claudeText("hi"), doneLine})});
        // The file ends with a newline while the expected header does not, so this also checks
        // that surrounding whitespace is removed from the token.
        TokenFile token(QByteArray("5ec12e7-token\n"));
        ScopedEnvironment environment("ZELLORI_CHAT_ORIGIN",
                                      c.hostIsTheEnvironmentsOrigin
                                          ? host.origin().toString().toUtf8()
                                          : QByteArray("http://127.0.0.1:9"));
        RemoteEngine engine(
            EngineKind::claude, chatId,
            c.hostIsTheEnvironmentsOrigin ? std::nullopt : std::optional(host.origin()), nullptr,
            configuration());

        StreamResult result = runToEnd(engine.send(QStringLiteral("x")));

        EXPECT_EQ(result.error, std::nullopt) << c.name;
        auto requests = host.requests();
        ASSERT_EQ(requests.size(), 1u) << c.name;
        EXPECT_EQ(requests[0].header("Authorization"), c.authorization) << c.name;
    }
}

TEST(RemoteEngineHostToken, ThatCannotBeReadEndsTheTurnBeforeAnyRequest) {
    // The rejected contents fail for different reasons. A lone newline leaves nothing after
    // trimming, and a value with a line break inside would spill into a second header line. 4,097
    // bytes is one more than the limit. The last row is 4,090 blanks and 64 letters, 4,154 bytes
    // in all: its first 4,096 bytes hold six letters, so a reader that stopped there and trimmed
    // would wrongly accept "aaaaaa" as the token.
    struct Case {
        const char* name;
        std::optional<QByteArray> contents;
        QString error;  // %1: the file's path
    } cases[] = {
        {"no file", std::nullopt,
         QStringLiteral("Cannot read the chat host's token file %1: No such file or directory")},
        {"an empty file", QByteArray("\n"),
         QStringLiteral("The chat host's token file %1 holds no token.")},
        {"two lines", QByteArray("abc\r\nInjected: header\n"),
         QStringLiteral("The chat host's token file %1 holds no token.")},
        {"too long", QByteArray(4097, 'a'),
         QStringLiteral("The chat host's token file %1 holds no token.")},
        // What fits in the first 4,096 bytes is no token when the file goes on.
        {"a token after a long blank", QByteArray(4090, ' ') + QByteArray(64, 'a'),
         QStringLiteral("The chat host's token file %1 holds no token.")},
    };
    for (const Case& c : cases) {
        LoopbackChatHost host;
        host.answer({streamPieces({doneLine})});
        // A fresh file and folder for each row, so nothing written for one case is left for the
        // next.
        TokenFile token(c.contents);
        ScopedEnvironment environment("ZELLORI_CHAT_ORIGIN", host.origin().toString().toUtf8());
        RemoteEngine engine(EngineKind::claude, chatId, std::nullopt, nullptr, configuration());

        StreamResult result = runToEnd(engine.send(QStringLiteral("x")));

        // The path differs from run to run, so it is filled into the expected text here. The
        // message must name the file, which tells the user which one to mend.
        EXPECT_EQ(result.error, CLIEngineError(c.error.arg(token.path()))) << c.name;
        EXPECT_TRUE(host.requests().empty()) << c.name;
    }
}

// Records

struct StreamCase {
    const char* name;
    // Each piece is one write to the response body. Pieces need not match records, which lets a
    // row split a record or put several together.
    std::vector<std::string> pieces;
    QList<EngineEvent> events;
    // The defaults for this field and the next let a row that ends well on Claude leave both out.
    std::optional<EngineError> error = std::nullopt;
    EngineKind kind = EngineKind::claude;
};

class RemoteEngineRecords : public ::testing::TestWithParam<StreamCase> {};

TEST_P(RemoteEngineRecords, DeliverEventsAndEndTheTurn) {
    const StreamCase& c = GetParam();
    LoopbackChatHost host;
    host.answer({streamPieces(c.pieces)});
    auto engine = engineFor(host, c.kind);

    StreamResult result = runToEnd(engine->send(QStringLiteral("x")));

    EXPECT_EQ(result.events, c.events);
    EXPECT_EQ(result.error, c.error);
    // Holds for the failing rows too: once a response has begun, a broken or incomplete stream is
    // not asked for again, since the host may already have acted on the message.
    EXPECT_EQ(host.requests().size(), 1u);
}

// The adjacent literals join into one JSON object. It has a "content" field that `expectedPage`
// has no counterpart for, so an extra field must not make the page unreadable.
const std::string pageData =
    R"({"uri":"http://127.0.0.1:1/","markdown":"# Notes","content":"ignored",)"
    R"("controls":[{"name":"find","kind":"query","inputSchema":{"type":"object"}}]})";
// The control's input schema is expected as compact JSON text, not as a parsed value.
const Page expectedPage{"http://127.0.0.1:1/",
                        "# Notes",
                        {Control{"find", Control::Kind::query, R"({"type":"object"})"}},
                        {}};

// The rows separate what is skipped from what ends the turn. A page or provider record with
// missing data yields nothing and reading goes on, but an unknown type, a non-object or a
// non-string type is an error. Tool input {"b":1,"a":2} comes out as {"a":2,"b":1}, because
// nlohmann's JSON sorts keys. A line cut off by the end of the body counts as an early end, not as
// bad JSON, and after `done` even "not json" is ignored.
INSTANTIATE_TEST_SUITE_P(
    Cases, RemoteEngineRecords,
    ::testing::Values(
        StreamCase{"provider_then_done",
                   {claudeText("one"), claudeText("two"), doneLine},
                   texts({"one", "two"})},
        StreamCase{"heartbeats_and_blank_lines_between_records",
                   {heartbeatLine, "\n\n", claudeText("one"), heartbeatLine, "\n",
                    claudeText("two"), heartbeatLine, doneLine},
                   texts({"one", "two"})},
        StreamCase{"record_split_across_pieces",
                   {R"({"type":"prov)", R"(ider","data":{"type":"assistant","message":)",
                    R"({"content":[{"type":"text","text":"joined"}]}}})", "\n" + doneLine},
                   texts({"joined"})},
        StreamCase{"several_records_in_one_piece",
                   {claudeText("a") + claudeText("b") + doneLine},
                   texts({"a", "b"})},
        StreamCase{
            "tool_call_and_page",
            {providerLine(R"({"type":"assistant","message":{"content":[)"
                          R"({"type":"tool_use","name":"zellori","input":{"b":1,"a":2}}]}})"),
             "{\"type\":\"page\",\"data\":" + pageData + "}\n", doneLine},
            {ToolCall{"zellori", R"({"a":2,"b":1})"}, PageChange{expectedPage}}},
        StreamCase{"unreadable_page_gives_nothing",
                   {R"({"type":"page","data":{"uri":"x"}})"
                    "\n",
                    R"({"type":"page"})"
                    "\n",
                    claudeText("after"), doneLine},
                   texts({"after"})},
        StreamCase{"codex_provider_line",
                   {providerLine(R"({"type":"item.completed","item":)"
                                 R"({"type":"agent_message","text":"from codex"}})"),
                    doneLine},
                   texts({"from codex"}),
                   std::nullopt,
                   EngineKind::codex},
        StreamCase{"provider_without_data_gives_nothing",
                   {R"({"type":"provider"})"
                    "\n",
                    doneLine},
                   {}},
        StreamCase{"failed_claude_result_does_not_end_the_turn",
                   {providerLine(R"({"type":"result","is_error":true,"result":"rate limited"})"),
                    claudeText("still here"), doneLine},
                   texts({"still here"})},
        StreamCase{"records_after_done_are_not_read",
                   {claudeText("one"), doneLine, claudeText("late"), "not json\n"},
                   texts({"one"})},
        StreamCase{"ended_before_done",
                   {claudeText("partial")},
                   texts({"partial"}),
                   CLIEngineError(endedEarly)},
        StreamCase{"ended_mid_line",
                   {claudeText("partial"), R"({"type":"do)"},
                   texts({"partial"}),
                   CLIEngineError(endedEarly)},
        StreamCase{"empty_body", {}, {}, CLIEngineError(endedEarly)},
        StreamCase{"error_record_with_message",
                   {claudeText("before"),
                    R"({"type":"error","message":"Model overloaded."})"
                    "\n",
                    claudeText("after"), doneLine},
                   texts({"before"}),
                   CLIEngineError("Model overloaded.")},
        StreamCase{"error_record_without_message",
                   {R"({"type":"error"})"
                    "\n",
                    doneLine},
                   {},
                   CLIEngineError("Remote provider failed.")},
        StreamCase{"error_record_with_other_message",
                   {R"({"type":"error","message":{"text":"x"}})"
                    "\n"},
                   {},
                   CLIEngineError("Remote provider failed.")},
        StreamCase{"unknown_record_type",
                   {claudeText("before"),
                    R"({"type":"progress"})"
                    "\n",
                    doneLine},
                   texts({"before"}),
                   CLIEngineError("Unknown chat-host response.")},
        StreamCase{"record_not_an_object",
                   {claudeText("before"), "[1,2]\n", doneLine},
                   texts({"before"}),
                   CLIEngineError("Invalid chat-host response.")},
        StreamCase{"record_without_string_type",
                   {R"({"type":7})"
                    "\n",
                    doneLine},
                   {},
                   CLIEngineError("Invalid chat-host response.")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RemoteEngineRecords, ThatAreNotJSONEndTheTurnWithTheParserError) {
    LoopbackChatHost host;
    // The second line lacks its closing brace. Records are parsed line by line, so the valid
    // `done` line that follows must not complete it or rescue the turn.
    host.answer({streamPieces({claudeText("before"), "{\"type\":\"done\"\n", doneLine})});
    auto engine = engineFor(host);

    StreamResult result = runToEnd(engine->send(QStringLiteral("x")));

    EXPECT_EQ(result.events, texts({"before"}));
    ASSERT_TRUE(result.error.has_value());
    // Checks the kind and that there is some text, but not the wording, which comes from the
    // parser and could change with the library.
    EXPECT_EQ(result.error->kind, EngineError::Kind::platform);
    EXPECT_FALSE(result.error->description.isEmpty());
}

struct LineLengthCase {
    const char* name;
    // Counts the bytes of the line without its newline, which the test adds separately.
    std::size_t length;
    std::optional<EngineError> error;
};

class RemoteEngineLineLength : public ::testing::TestWithParam<LineLengthCase> {};

TEST_P(RemoteEngineLineLength, IsBoundedAtTwentyMebibytes) {
    const LineLengthCase& c = GetParam();
    // A heartbeat record padded with spaces (JSON whitespace) to the length under test.
    std::string line = R"({"type":"heartbeat"})";
    // The record itself is 20 characters, so the row at the bound gets 20,971,500 spaces. The
    // padded line remains a valid heartbeat, which means that its length is the only thing that
    // can make the turn fail.
    line.resize(c.length, ' ');
    LoopbackChatHost host;
    host.answer({streamPieces({claudeText("before"), line + "\n", claudeText("after"), doneLine})});
    auto engine = engineFor(host);

    StreamResult result = runToEnd(engine->send(QStringLiteral("x")));

    EXPECT_EQ(result.error, c.error);
    // An oversized line ends the turn on the spot: the text before it has been delivered and the
    // text after it is not read. At the bound the heartbeat is silent and both texts arrive.
    EXPECT_EQ(result.events, c.error ? texts({"before"}) : texts({"before", "after"}));
}

// 20 × 1,024 × 1,024 is 20,971,520, which is still accepted; the limit is inclusive and the next
// byte is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, RemoteEngineLineLength,
    ::testing::Values(LineLengthCase{"at_the_bound", 20'971'520, std::nullopt},
                      LineLengthCase{"one_byte_over", 20'971'521,
                                     CLIEngineError("Chat host sent an oversized response.")}),
    [](const auto& info) { return std::string(info.param.name); });

// Statuses

struct StatusCase {
    const char* name;
    int status;
    std::string body;
    std::string contentType;
    std::multimap<std::string, std::string> headers;
    // The whole text the user should see: either the host's own "error" string or `cannotReach`.
    QString error;
};

class RemoteEngineStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(RemoteEngineStatus, OtherThanOKEndsTheTurnWithTheHostsErrorOrCannotReach) {
    const StatusCase& c = GetParam();
    LoopbackChatHost host;
    // The same handler covers every kind of bad status, since the rows differ in nothing but data.
    host.answer({respond(c.status, c.body, c.contentType, c.headers)});
    auto engine = engineFor(host);

    StreamResult result = runToEnd(engine->send(QStringLiteral("x")));

    EXPECT_EQ(result.error, CLIEngineError(c.error));
    // A body sent with a bad status must not be read as records, so no events may appear beside
    // the error.
    EXPECT_TRUE(result.events.isEmpty());
    // Redirects are not followed: the host sees the turn request and nothing else.
    auto requests = host.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/chat/turn");
}

// Valid JSON with a usable "error" string at its very start, but more than 9,000 bytes long. The
// expected result is `cannotReach`, so a body over the read limit must not have its message picked
// out of the part that was read.
const std::string oversizedErrorBody =
    R"({"error":"too long to read","padding":")" + std::string(9000, 'x') + "\"}";

// The message is taken from the body whatever the status is, redirects included, but only if
// "error" is a string: the row with an object there falls back to `cannotReach`. 409 is missing
// from the table because it is retried, which the next tests cover.
INSTANTIATE_TEST_SUITE_P(
    Cases, RemoteEngineStatus,
    ::testing::Values(StatusCase{"json_error",
                                 500,
                                 R"({"error":"The chat host is restarting."})",
                                 "application/json",
                                 {},
                                 "The chat host is restarting."},
                      StatusCase{"html_body",
                                 500,
                                 "<html><body>Internal Server Error</body></html>",
                                 "text/html",
                                 {},
                                 cannotReach},
                      StatusCase{"json_without_error_string",
                                 503,
                                 R"({"error":{"code":1}})",
                                 "application/json",
                                 {},
                                 cannotReach},
                      StatusCase{"unauthorized_with_error",
                                 401,
                                 R"({"error":"This device is not paired."})",
                                 "application/json",
                                 {},
                                 "This device is not paired."},
                      StatusCase{"empty_body", 502, "", "text/plain", {}, cannotReach},
                      StatusCase{"error_body_beyond_the_read_limit",
                                 500,
                                 oversizedErrorBody,
                                 "application/json",
                                 {},
                                 cannotReach},
                      StatusCase{"redirect",
                                 302,
                                 "<html>Moved</html>",
                                 "text/html",
                                 {{"Location", "/elsewhere"}},
                                 cannotReach},
                      StatusCase{"redirect_with_error",
                                 307,
                                 R"({"error":"Use the new host."})",
                                 "application/json",
                                 {{"Location", "/elsewhere"}},
                                 "Use the new host."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RemoteEngineBusyHost, IsAskedAgainWithTheSameRequestUntilItAnswers) {
    LoopbackChatHost host;
    // The busy answer tries to set a cookie. If the client kept it, the next request would carry a
    // `Cookie` header and differ from the first.
    auto busy = respond(409, R"({"error":"busy"})", "application/json",
                        {{"Set-Cookie", "session=tracked; Path=/"}});
    // Three refusals and then a stream, so the turn should take four requests and show the user
    // nothing of the first three.
    host.answer({busy, busy, busy, streamPieces({claudeText("answered"), doneLine})});
    auto settings = configuration();
    settings.defaultOrigin = host.origin();
    settings.token = []() -> QCoro::Task<ChatToken> { co_return QStringLiteral("feed"); };
    auto engine = engineFor(host, EngineKind::claude, settings);

    StreamResult result = runToEnd(engine->send(QStringLiteral("again")));

    EXPECT_EQ(result.error, std::nullopt);
    EXPECT_EQ(result.events, texts({"answered"}));
    auto requests = host.requests();
    ASSERT_EQ(requests.size(), 4u);
    // Starts at 1 because each request is compared with the first one and timed against the one
    // before it.
    for (std::size_t i = 1; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].body, requests[0].body);
        EXPECT_EQ(requests[i].headers, requests[0].headers);
        // A lower bound alone: a slow machine may stretch the pause, but a retry that comes sooner
        // would press a host that is already busy.
        EXPECT_GE(requests[i].arrived - requests[i - 1].arrived, 250ms) << "request " << i;
    }
    // Checking the first request is enough, since the loop has shown that the later ones have
    // equal headers.
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer feed");
    EXPECT_EQ(requests[3].header("Cookie"), std::nullopt);
}

TEST(RemoteEngineBusyHost, IsAskedFortyOneTimesAtMost) {
    LoopbackChatHost host;
    // One handler is given for all the requests, so the host must keep answering with it.
    host.answer({respond(409, R"({"error":"Another reply of this chat is still running."})")});
    auto engine = engineFor(host);

    StreamResult result = runToEnd(engine->send(QStringLiteral("x")));

    EXPECT_EQ(result.error,
              CLIEngineError(QStringLiteral("Another reply of this chat is still running.")));
    // One first attempt and 40 repeats. With pauses of at least 250 ms between them, this test
    // needs ten seconds or more. The turn then ends with the host's own message from the last
    // refusal.
    EXPECT_EQ(host.requests().size(), 41u);
}

// Transport failures

TEST(RemoteEngineTransport, RefusedConnectionEndsWithThePlatformError) {
    // Declared outside the block so that the address survives the host. Once the host is destroyed
    // nothing listens on that port, and a connection to it is refused.
    QUrl origin;
    {
        LoopbackChatHost closed;
        origin = closed.origin();
    }
    RemoteEngine engine(EngineKind::claude, chatId, origin, nullptr, configuration());

    StreamResult result = runToEnd(engine.send(QStringLiteral("x")));

    ASSERT_TRUE(result.error.has_value());
    // The wording of a refused connection comes from the network layer, so only the kind of error
    // and the presence of a text are checked.
    EXPECT_EQ(result.error->kind, EngineError::Kind::platform);
    EXPECT_FALSE(result.error->description.isEmpty());
}

TEST(RemoteEngineTransport, IdleHostTimesOutAfterTheEventsItSent) {
    LoopbackChatHost host;
    auto release = std::make_shared<std::atomic<bool>>(false);
    host.answer({stallAfter(claudeText("before the pause"), release)});
    auto settings = configuration();
    // Far shorter than the ten seconds `stallAfter` may stay silent, so the client's timeout comes
    // first and not the end of the body.
    settings.idleTimeout = 500ms;
    auto engine = engineFor(host, EngineKind::claude, settings);

    StreamResult result = runToEnd(engine->send(QStringLiteral("x")));
    *release = true;

    // The timeout must not throw away what had arrived before it: the text comes first, then the
    // error.
    EXPECT_EQ(result.events, texts({"before the pause"}));
    EXPECT_EQ(result.error, platformError(QStringLiteral("The request timed out.")));
}

TEST(RemoteEngineTransport, TransferLongerThanTheWholeTimeoutIsCut) {
    LoopbackChatHost host;
    auto closed = std::make_shared<std::atomic<bool>>(false);
    host.answer({streamUntilClosed(claudeText("streaming"), closed)});
    auto settings = configuration();
    // Heartbeats come every 20 ms, so about thirty of them fit into 600 ms. The connection is
    // never quiet for long, which leaves the limit on the whole transfer as the one that cuts it.
    settings.transferTimeout = 600ms;
    auto engine = engineFor(host, EngineKind::claude, settings);

    StreamResult result = runToEnd(engine->send(QStringLiteral("x")));

    EXPECT_EQ(result.events, texts({"streaming"}));
    EXPECT_EQ(result.error, platformError(QStringLiteral("The request timed out.")));
    // The host notices the close at a later write, not at once, so the test keeps processing
    // events while it waits.
    EXPECT_TRUE(processEventsUntil([&] { return closed->load(); }, 10s));
}

// Cancellation and the order of turns

enum class Interruption { stop, dropStream, shutdown };

class RemoteEngineInterruption : public ::testing::TestWithParam<Interruption> {};

TEST_P(RemoteEngineInterruption, EndsTheTurnWithoutErrorAndClosesTheConnection) {
    LoopbackChatHost host;
    auto closed = std::make_shared<std::atomic<bool>>(false);
    host.answer({streamUntilClosed(claudeText("first"), closed)});
    auto engine = engineFor(host);

    // Held in an optional so that one of the cases can destroy the stream while the engine stays
    // alive.
    auto stream = std::make_optional(engine->send(QStringLiteral("x")));
    std::optional<EngineEvent> first;
    // The lambda takes references as parameters and captures nothing. Captures would belong to the
    // closure, while these references point to locals of the test that outlive the read.
    auto readFirst = [](EngineEventStream& stream,
                        std::optional<EngineEvent>& first) -> QCoro::Task<void> {
        first = co_await stream.next();
    };
    // A QCoro task starts running at once, and keeping it in a variable holds on to it until the
    // event arrives.
    auto reading = readFirst(*stream, first);
    // Waiting for the first event makes sure that the interruption hits a response that is already
    // streaming, not a request still on its way. It also means that no read is pending when the
    // stream is dropped.
    ASSERT_TRUE(processEventsUntil([&] { return first.has_value(); }));
    EXPECT_EQ(*first, EngineEvent(AssistantText{"first"}));

    switch (GetParam()) {
        case Interruption::stop:
            engine->stop();
            break;
        case Interruption::dropStream:
            // Destroys the stream without telling the engine; this alone must cancel the request.
            stream.reset();
            break;
        case Interruption::shutdown:
            engine->shutdown();
            break;
    }
    // After `dropStream` there is nothing left to read. In the other two cases the stream must
    // still come to an end, and without an error, because the user asked for it.
    if (stream) {
        StreamResult rest = runToEnd(std::move(*stream));
        EXPECT_EQ(rest.error, std::nullopt);
    }
    EXPECT_TRUE(processEventsUntil([&] { return closed->load(); }, 10s))
        << "the host did not see the connection close";
    // An interrupted turn must not be mistaken for a failed one and sent again.
    EXPECT_EQ(host.requests().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, RemoteEngineInterruption,
                         ::testing::Values(Interruption::stop, Interruption::dropStream,
                                           Interruption::shutdown),
                         [](const auto& info) {
                             // GoogleTest builds the test names from these strings, so they may
                             // hold letters, digits and underscores but no spaces or dashes.
                             switch (info.param) {
                                 case Interruption::stop:
                                     return "stop";
                                 case Interruption::dropStream:
                                     return "drop_stream";
                                 case Interruption::shutdown:
                                     return "shutdown";
                             }
                             // Not reached for the three listed values; it gives the lambda a
                             // result on every path.
                             return "unknown";
                         });

TEST(RemoteEngineInterruption, AfterShutdownASendEndsAtOnceWithoutARequest) {
    LoopbackChatHost host;
    host.answer({streamPieces({claudeText("never"), doneLine})});
    auto engine = engineFor(host);
    // Done before any turn exists, so this covers the refusal of new turns and not the cancelling
    // of a running one.
    engine->shutdown();

    StreamResult result = runToEnd(engine->send(QStringLiteral("x")));

    // The stream must end quietly, as an interrupted turn does. The ready answer "never" would
    // show up in the events if a request went out after all.
    EXPECT_EQ(result.error, std::nullopt);
    EXPECT_TRUE(result.events.isEmpty());
    EXPECT_TRUE(host.requests().empty());
}

TEST(RemoteEngineTurns, DoNotOverlap) {
    LoopbackChatHost host;
    // Holds steady-clock ticks rather than a time point, so that the host's thread can write it
    // and the test's thread read it as one atomic number.
    auto doneWritten = std::make_shared<std::atomic<std::chrono::steady_clock::rep>>(0);
    LoopbackChatHost::Handler slowFirst = [doneWritten](const httplib::Request&,
                                                        httplib::Response& response) {
        response.status = 200;
        response.set_chunked_content_provider(
            "application/x-ndjson", [doneWritten](std::size_t, httplib::DataSink& sink) {
                std::string first = claudeText("first");
                sink.write(first.data(), first.size());
                // Leaves a gap of 300 ms in which a second request would arrive if the engine did
                // not wait. The time is stored after the gap but before the `done` line is
                // written, so a correct second request cannot carry an earlier time.
                std::this_thread::sleep_for(300ms);
                *doneWritten = std::chrono::steady_clock::now().time_since_epoch().count();
                sink.write(doneLine.data(), doneLine.size());
                sink.done();
                return true;
            });
    };
    host.answer({slowFirst, streamPieces({claudeText("second"), doneLine})});
    auto engine = engineFor(host);

    EngineEventStream firstStream = engine->send(QStringLiteral("one"));
    // Sent while the first turn is unfinished; the engine has to queue it instead of refusing it
    // or mixing the two.
    EngineEventStream secondStream = engine->send(QStringLiteral("two"));
    // The second stream is read first on purpose. The first turn must be able to finish while
    // nobody reads its stream, or this call would wait for a turn that cannot begin.
    StreamResult second = runToEnd(std::move(secondStream));
    StreamResult first = runToEnd(std::move(firstStream));

    EXPECT_EQ(first.error, std::nullopt);
    EXPECT_EQ(first.events, texts({"first"}));
    EXPECT_EQ(second.error, std::nullopt);
    EXPECT_EQ(second.events, texts({"second"}));
    auto requests = host.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The order of arrival must be the order of the `send` calls, not the order in which the
    // streams are read.
    EXPECT_EQ(bodyOf(requests[0])["text"], "one");
    EXPECT_EQ(bodyOf(requests[1])["text"], "two");
    EXPECT_GE(requests[1].arrived.time_since_epoch().count(), doneWritten->load())
        << "the second turn was sent before the first one had ended";
}

TEST(RemoteEngineTurns, StopAlsoCancelsATurnWaitingForThePreviousOne) {
    LoopbackChatHost host;
    auto closed = std::make_shared<std::atomic<bool>>(false);
    host.answer({streamUntilClosed(claudeText("first"), closed)});
    auto engine = engineFor(host);

    EngineEventStream firstStream = engine->send(QStringLiteral("one"));
    EngineEventStream secondStream = engine->send(QStringLiteral("two"));
    // Waits until the first request is at the host, so that `stop` meets one running turn and one
    // that is still waiting.
    ASSERT_TRUE(processEventsUntil([&] { return host.requests().size() == 1; }));
    engine->stop();
    StreamResult first = runToEnd(std::move(firstStream));
    StreamResult second = runToEnd(std::move(secondStream));

    EXPECT_EQ(first.error, std::nullopt);
    EXPECT_EQ(second.error, std::nullopt);
    // The waiting turn ends like a stopped one: no error, no events and, as the last check shows,
    // no request of its own.
    EXPECT_TRUE(second.events.isEmpty());
    EXPECT_TRUE(processEventsUntil([&] { return closed->load(); }, 10s));
    EXPECT_EQ(host.requests().size(), 1u);
}

TEST(RemoteEngineTurns, RunToTheirEndWhenTheEngineIsReleased) {
    LoopbackChatHost host;
    auto release = std::make_shared<std::atomic<bool>>(false);
    // Sends nothing until `release` is set, so the test decides that the whole answer comes after
    // the engine has been let go.
    LoopbackChatHost::Handler paused = [release](const httplib::Request&,
                                                 httplib::Response& response) {
        response.status = 200;
        response.set_chunked_content_provider(
            "application/x-ndjson", [release](std::size_t, httplib::DataSink& sink) {
                for (int wait = 0; wait < 500 && !*release; ++wait)
                    std::this_thread::sleep_for(20ms);
                std::string rest = claudeText("late") + doneLine;
                sink.write(rest.data(), rest.size());
                sink.done();
                return true;
            });
    };
    host.answer({paused});
    auto engine = engineFor(host);
    EngineEventStream stream = engine->send(QStringLiteral("x"));
    // The turn must have reached the host before the engine is released; otherwise the test might
    // cover a turn that had not begun.
    ASSERT_TRUE(processEventsUntil([&] { return host.requests().size() == 1; }));

    // Gives up the test's only reference to the engine. Unlike `shutdown` this is not a
    // cancellation, so the running turn must keep alive whatever it still needs.
    engine.reset();
    *release = true;
    StreamResult result = runToEnd(std::move(stream));

    EXPECT_EQ(result.error, std::nullopt);
    // The text was written after the release, so its arrival shows that the turn went on reading
    // and did not just hand over what it had already buffered.
    EXPECT_EQ(result.events, texts({"late"}));
}

}  // namespace
}  // namespace zellori
