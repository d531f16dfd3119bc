// One chat through every real piece: the client script, the scripted Claude stand-in, the tool
// server and the example service, run by the local engine and, through zellori-host, by the
// remote engine. Both must give the app the same events.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include "Zellori/core/engines/remote_engine.h"
#include "Zellori/core/engines/tests/local_turn.h"
#include "common/file_descriptor.h"
#include "testing/child_process.h"
#include "testing/test_files.h"

namespace zellori {
namespace {

using nlohmann::json;
using testing::readText;
using testing::TurnOutcome;

// Plays one scripted chat twice, first with the engine inside the test process and then with an
// engine that reaches a separate host process over HTTP, and holds both to one shared set of
// expectations. The fixture writes the scenario and builds the environment that tells the child
// programs what to play and where to record it. Both tests use this id, and the session id, the
// resume argument and the host's session directory are derived from it. The second turn has to
// follow the first, since it is the one that resumes the conversation. The remote test ends by
// killing the host and watching the service's port close.
const QUuid threadId = QUuid::fromString(QStringLiteral("{3F2504E0-4F89-41D3-9A0C-0305E82C3301}"));

// A true result means that something listens on the loopback port, not that it answers requests:
// the kernel completes the connection before the listening program accepts it.
bool acceptsConnections(int port) {
    const FileDescriptor socket(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return ::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

class EndToEnd : public ::testing::Test {
protected:
    EndToEnd() {
        // The stream is a temporary, so the file is flushed and closed when this statement ends,
        // before a child can read it.
        std::ofstream(root() / "scenario.json")
            << json(
                   {{"steps", {{{"say", "Looking"}}, {{"call", ":o example"}}, {{"say", "Done"}}}}})
                   .dump();
        // Starting from the system's variables keeps things such as PATH for the children; the
        // entries below then take precedence.
        environment = QProcessEnvironment::systemEnvironment();
        environment.insert(
            "CLAUDE",
            QString::fromStdString(zellori::testing::builtProgram("scripted-claude").string()));
        environment.insert("ZELLORI_SCRIPTED_CLAUDE_SCENARIO", path("scenario.json"));
        environment.insert("ZELLORI_SCRIPTED_CLAUDE_RECORD", path("record"));
        environment.insert("ZELLORI_DEMO", "1");
        // Values inherited from the shell that runs the tests must not reach the children. A skip
        // value of 1, for one, would keep the example service from starting.
        environment.remove("ZELLORI_SKIP_FIXTURE");
        environment.remove("ZELLORI_CATALOG");
    }

    std::filesystem::path root() const { return directory_.path(); }
    QString path(const char* name) const {
        return QString::fromStdString((root() / name).string());
    }

    // The events a turn of the scenario gives, for the example site on `port`.
    static void expectScenarioEvents(const TurnOutcome& outcome) {
        EXPECT_EQ(outcome.error, std::nullopt);
        // Two texts, one tool call and two pages make five. The size is asserted, not just
        // expected, because events[1] is indexed below.
        ASSERT_EQ(outcome.events.size(), 5);
        EXPECT_EQ(outcome.texts(), (QList<QString>{"Looking", "Done"}));
        EXPECT_EQ(outcome.events[1],
                  EngineEvent(ToolCall{"mcp__zellori__zellori", R"({"keys":":o example"})"}));
        QList<std::optional<Page>> pages = outcome.pages();
        ASSERT_EQ(pages.size(), 2);
        // An empty optional has to end the check here, as the lines below dereference it.
        ASSERT_TRUE(pages[0]);
        // The port is chosen at run time and differs between runs, so only the start of the
        // address can be fixed here.
        EXPECT_TRUE(pages[0]->uri.startsWith("http://127.0.0.1:")) << pages[0]->uri.toStdString();
        EXPECT_FALSE(pages[0]->controls.isEmpty());
        EXPECT_FALSE(pages[0]->images.isEmpty());
        EXPECT_EQ(pages[1], pages[0]) << "the page at the end is the one the tool call opened";
    }

    QProcessEnvironment environment;

private:
    zellori::testing::TemporaryDirectory directory_;
};

TEST_F(EndToEnd, LocalEngineRunsTheClientToolServerAndExampleService) {
    auto engine =
        CLIEngine::create(EngineKind::claude, threadId, QStringLiteral(ZELLORI_BUILD_CLIENT_DIR),
                          path("data"), environment);
    TurnOutcome first = zellori::testing::runTurn(*engine, "find the example");
    expectScenarioEvents(first);
    ASSERT_TRUE(engine->session().exampleServicePort);
    // With the local engine the session is at hand, so the whole address can be compared, port
    // included.
    EXPECT_EQ(first.pages()[0]->uri,
              QStringLiteral("http://127.0.0.1:%1/").arg(*engine->session().exampleServicePort));
    EXPECT_EQ(engine->session().sessionId, lowercaseUUID(threadId));

    expectScenarioEvents(zellori::testing::runTurn(*engine, "again"));
    // Holds only if a client run was told to resume this chat. The opening quote ties the match to
    // the start of a quoted string in the record.
    EXPECT_NE(
        readText(root() / "record").find("\"--resume=" + lowercaseUUID(threadId).toStdString()),
        std::string::npos);
    engine->shutdown();
}

TEST_F(EndToEnd, RemoteEngineGetsTheSameTurnThroughZelloriHost) {
    // The host is a process of its own, so the fixture's variables have to be copied into the form
    // the child launcher takes; otherwise the scenario and the record path would not reach it.
    zellori::testing::ChildOptions options;
    for (const QString& name : environment.keys()) {
        options.environment[name.toStdString()] = environment.value(name).toStdString();
    }
    // Must exist before the host starts, since its path is passed on the command line. The app
    // side is pointed at the same file further down.
    std::ofstream(root() / "token") << std::string(64, 'e') << "\n";
    zellori::testing::ChildProcess host(
        {zellori::testing::builtProgram("zellori-host").string(), "--port-file",
         (root() / "port").string(), "--client-dir", ZELLORI_BUILD_CLIENT_DIR, "--data-dir",
         (root() / "host-data").string(), "--token-file", (root() / "token").string()},
        options);
    // The port is known once the host has written it, so this polls for up to 200 × 25 ms, or 5
    // seconds, until the file holds some text.
    for (int i = 0; i < 200 && readText(root() / "port").empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // The app meets the host as run.sh points it there: its origin and its token file.
    struct AppEnvironment {
        // These variables belong to the whole test process. Setting them through an object means
        // that they are cleared even when an ASSERT leaves the test early, and they must be set
        // before the remote engine is made.
        AppEnvironment(const QString& origin, const QString& tokenFile) {
            qputenv("ZELLORI_CHAT_ORIGIN", origin.toUtf8());
            qputenv("ZELLORI_CHAT_TOKEN_FILE", tokenFile.toUtf8());
        }
        ~AppEnvironment() {
            qunsetenv("ZELLORI_CHAT_ORIGIN");
            qunsetenv("ZELLORI_CHAT_TOKEN_FILE");
        }
    } app(QStringLiteral("http://127.0.0.1:%1").arg(readText(root() / "port").c_str()).trimmed(),
          path("token"));
    auto engine = std::make_shared<RemoteEngine>(EngineKind::claude, threadId);
    ASSERT_EQ(engine->start(EngineKind::claude, threadId), std::nullopt);
    expectScenarioEvents(zellori::testing::runTurn(*engine, "find the example"));
    expectScenarioEvents(zellori::testing::runTurn(*engine, "again"));
    EXPECT_NE(
        readText(root() / "record").find("\"--resume=" + lowercaseUUID(threadId).toStdString()),
        std::string::npos)
        << "the host keeps the conversation of the chat";

    // Killed outright, the host cannot stop the chat's example service; the system does.
    const json session = json::parse(readText(
        root() / "host-data/sessions" / lowercaseUUID(threadId).toStdString() / "session.json"));
    const int port = session.at("fixturePort");
    // Shows that the service runs before the kill. Without this, the last check would also pass
    // for a service that had never started.
    ASSERT_TRUE(acceptsConnections(port));
    ::kill(host.pid(), SIGKILL);
    // Collects the ended host, so the polling below starts when the host is already gone.
    host.wait();
    bool stillServing = true;
    // The service ends a little after the host, so it gets up to 100 × 50 ms, or 5 seconds, and
    // the loop stops at the first refused connection.
    for (int i = 0; i < 100 && stillServing; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stillServing = acceptsConnections(port);
    }
    EXPECT_FALSE(stillServing) << "the example service outlived the host";
}

}  // namespace
}  // namespace zellori
