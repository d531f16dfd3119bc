// The example service a local chat asks for: started on a free port, then kept on that port
// across turns and restarts, with every failure message and nothing left behind after one.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoro/QCoroTimer>

#include "Zellori/core/engines/tests/local_turn.h"
#include "common/file_descriptor.h"
#include "testing/child_process.h"
#include "testing/event_loop.h"
#include "testing/test_files.h"

namespace zellori {
namespace {

using testing::LocalSetup;
using testing::readText;
using testing::runTurn;
using testing::TurnOutcome;
using testing::writeExecutable;

// Runs turns of a local engine in a temporary directory, with a small script in place of the
// client and a logging wrapper around the service, and learns from the files they write what was
// started and how. The port is the thread through it: the service reports it in a file, the engine
// keeps it in the session and hands it to the client, and the next start asks for it again. The
// engine notices exits and carries out delayed kills on its event loop, so tests that depend on
// these must let the loop run.
const QUuid threadId = QUuid::fromString(QStringLiteral("{0D9C5C1E-7A41-4F0B-B7E2-9A8B7C6D5E4F}"));

// A final newline adds no empty entry, so the size of the result is the number of lines logged.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        result.push_back(line);
    return result;
}

// A listening socket on 127.0.0.1, so that a service asked for its port cannot bind it.
class OccupiedPort {
public:
    // The port is left at zero, so bind picks a free one and getsockname then tells which. The
    // order matters: before bind there is no port to read.
    OccupiedPort() : socket_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(socket_.get(), 1);
        // Goes in as the size of the buffer and comes back as the size of the address written.
        socklen_t length = sizeof address;
        ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    std::uint16_t port() const { return port_; }

private:
    // Keeps the port taken for as long as the object lives, so the object must outlast the turn
    // under test.
    FileDescriptor socket_;
    std::uint16_t port_ = 0;
};

// Sends nothing: a completed connection is enough, so this shows a listener on the port and not a
// working reply.
bool answers(std::uint16_t port) {
    const FileDescriptor socket(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return ::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// Runs the event loop until the process `pid` has ended; false after ten seconds.
bool endsWhileTheLoopRuns(pid_t pid) {
    // A plain sleep would hold up the engine's own work on the loop, such as the kill that follows
    // the grace period.
    return testing::processEventsUntil([pid] { return testing::processIsGone(pid); },
                                       std::chrono::seconds(10));
}

class ExampleService : public ::testing::Test {
protected:
    ExampleService() {
        setup.environment.insert("ZELLORI_DEMO", "1");
        // The script overwrites client-env on each run, so the file shows the latest turn, and
        // sorting lets a test compare the whole text. The single assistant line then gives the
        // turn something to report.
        setup.writeScript(
            EngineKind::claude,
            "env | grep -E '^ZELLORI_(PORT|DEMO|SKIP_FIXTURE)=' | sort > '" +
                (setup.root() / "client-env").string() +
                "'\necho '{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":"
                "\"text\",\"text\":\"ok\"}]}}'\n");
    }

    // The service executable at `relative` in the client directory: a wrapper that logs its
    // process id and arguments, then becomes `body` (the real service by default).
    void installService(const std::string& relative = "bin/zellori-fixture",
                        std::string body = "") {
        // With exec the service takes over the wrapper's process, so the logged process id is the
        // service's own and signals sent to it reach the service.
        if (body.empty())
            body = "exec '" + testing::builtProgram("zellori-fixture").string() + "' \"$@\"";
        // The log line is written before the body runs and is appended, so each start leaves one
        // line, even if the service then fails.
        writeExecutable(setup.root() / "client" / relative,
                        "#!/bin/bash\necho \"$$ $*\" >> '" + log().string() + "'\n" + body + "\n");
    }
    std::filesystem::path log() const { return setup.root() / "service-log"; }
    std::vector<std::string> starts() const { return lines(readText(log())); }
    // The number parsing stops at the space after the process id. At least one start must have
    // been logged, as back() needs a list that is not empty.
    pid_t lastPid() const { return std::stoi(starts().back()); }
    std::string clientEnvironment() const { return readText(setup.root() / "client-env"); }

    LocalSetup setup;
};

TEST_F(ExampleService, StartsOnAFreePortThenKeepsThatPortAcrossRestarts) {
    installService();
    auto engine = setup.engine(EngineKind::claude, threadId);
    EXPECT_EQ(runTurn(*engine, "one").error, std::nullopt);
    const std::string state = engine->stateDirectory().toStdString();
    ASSERT_EQ(starts().size(), 1u);
    // Cutting after the first space drops the process id. The port asked for is 0, which leaves
    // the choice to the system; the service reports its real port through the port file.
    EXPECT_EQ(
        starts()[0].substr(starts()[0].find(' ') + 1),
        "0 --port-file " + state + "/fixture-port --state-file " + state + "/fixture-notes.json");
    ASSERT_TRUE(engine->session().exampleServicePort);
    const std::uint16_t port = *engine->session().exampleServicePort;
    EXPECT_TRUE(answers(port));
    // The test set only the demo variable; the port and the skip value are added by the engine.
    // The order is that of the script's sort.
    EXPECT_EQ(clientEnvironment(), "ZELLORI_DEMO=1\nZELLORI_PORT=" + std::to_string(port) +
                                       "\nZELLORI_SKIP_FIXTURE=1\n");

    EXPECT_EQ(runTurn(*engine, "two").error, std::nullopt);
    EXPECT_EQ(starts().size(), 1u) << "a running service is reused";

    const pid_t first = lastPid();
    ::kill(first, SIGKILL);
    // The engine learns of the exit from its event loop, as it would between two turns.
    for (int i = 0; i < 100 && !testing::processIsGone(first); ++i)
        ::usleep(20000);
    // The loop above blocks with usleep and so keeps events waiting. This pause runs the event
    // loop, and the engine can take in the exit before the next turn.
    QCoro::waitFor(QCoro::sleepFor(std::chrono::milliseconds(100)));
    EXPECT_EQ(runTurn(*engine, "three").error, std::nullopt);
    ASSERT_EQ(starts().size(), 2u);
    // Compares one character more than the port has digits, so the space must follow: a start on
    // 43210 would not pass for 4321.
    EXPECT_EQ(starts()[1].substr(starts()[1].find(' ') + 1, std::to_string(port).size() + 1),
              std::to_string(port) + " ");
    EXPECT_TRUE(answers(port));
    // A new engine of the chat starts its service on the port the session file remembers.
    engine->shutdown();
    EXPECT_TRUE(endsWhileTheLoopRuns(lastPid()));
    // This engine has run no turn, so the port it reports can only come from what the earlier one
    // saved.
    EXPECT_EQ(setup.engine(EngineKind::claude, threadId)->session().exampleServicePort, port);
}

TEST_F(ExampleService, ATakenPortGivesTheCouldNotStartMessageAndLeavesNoPortFile) {
    installService();
    OccupiedPort occupied;
    auto engine = setup.engine(EngineKind::claude, threadId);
    ASSERT_EQ(engine->start(EngineKind::claude, threadId), std::nullopt);
    // Plants a session whose remembered port is already held by the socket above, with no session
    // id.
    ASSERT_EQ(saveSession({EngineKind::claude, std::nullopt, occupied.port()},
                          engine->stateDirectory() + "/session.json"),
              std::nullopt);
    // Made anew so that it starts from the session file just written and not from what the first
    // engine holds in memory.
    engine = setup.engine(EngineKind::claude, threadId);
    TurnOutcome outcome = runTurn(*engine, "go");
    EXPECT_EQ(
        outcome.error,
        CLIEngineError(QStringLiteral("Zellori's local service could not start on port %1. Check "
                                      "that the saved example-site data is readable and its "
                                      "port is available, then try again.")
                           .arg(occupied.port())));
    // No event at all shows that the failure comes before the client has produced anything.
    EXPECT_TRUE(outcome.events.isEmpty());
    EXPECT_FALSE(std::filesystem::exists(engine->stateDirectory().toStdString() + "/fixture-port"));
    EXPECT_FALSE(std::filesystem::exists(setup.root() / "client-env")) << "the client never ran";
}

TEST_F(ExampleService, TheDevelopmentBuildLocationAndAMissingService) {
    // Nothing is installed at this point, so the first turn fails for want of a service.
    auto engine = setup.engine(EngineKind::claude, threadId);
    EXPECT_EQ(
        runTurn(*engine, "go").error,
        CLIEngineError("The bundled Zellori service is missing. Rebuild or reinstall Zellori."));

    // The same engine is used again: the earlier failure is not remembered, and the next turn
    // finds the service in this second place.
    installService(".build/debug/zellori-fixture");
    EXPECT_EQ(runTurn(*engine, "go").error, std::nullopt);
    EXPECT_EQ(starts().size(), 1u);
    engine->shutdown();
}

TEST_F(ExampleService, APortFileWithWhiteSpaceIsReadAndAServiceWithoutOneIsGivenUp) {
    // Stands in for the service: writes its port file as given, then waits.
    auto standIn = [](const std::string& content) {
        // Shifts the arguments until --port-file is first, which makes $2 its path. The final exec
        // keeps the process alive under the same id, as a running service would be.
        return "while [ \"$1\" != --port-file ]; do shift; done\nprintf '" + content +
               "' > \"$2\"\nexec sleep 60";
    };
    // The doubled backslash leaves \n for the shell's printf to turn into a newline, so the file
    // holds the number with white space on both sides.
    installService("bin/zellori-fixture", standIn(" 4321 \\n"));
    auto engine = setup.engine(EngineKind::claude, threadId);
    EXPECT_EQ(runTurn(*engine, "go").error, std::nullopt);
    EXPECT_NE(clientEnvironment().find("ZELLORI_PORT=4321\n"), std::string::npos);
    engine->shutdown();
    EXPECT_TRUE(endsWhileTheLoopRuns(lastPid()));

    // A second setup has its own directories, so the chat id can be used again without meeting the
    // session or service of the first half.
    LocalSetup other;
    other.environment.insert("ZELLORI_DEMO", "1");
    other.writeScript(EngineKind::claude, "exit 0\n");
    // Records its process id in a file of its own, because the fixture's log belongs to the other
    // setup.
    writeExecutable(other.root() / "client/bin/zellori-fixture",
                    "#!/bin/bash\necho $$ > '" + (other.root() / "pid").string() + "'\n" +
                        standIn("letters") + "\n");
    auto waiting = other.engine(EngineKind::claude, threadId);
    TurnOutcome outcome = runTurn(*waiting, "go");
    EXPECT_EQ(outcome.error, CLIEngineError("Zellori's local service did not become ready."));
    // Checked once, without waiting: by the time the failed turn returns, the service has already
    // been ended.
    EXPECT_TRUE(testing::processIsGone(std::stoi(readText(other.root() / "pid"))));
    EXPECT_FALSE(
        std::filesystem::exists(waiting->stateDirectory().toStdString() + "/fixture-port"));
}

TEST_F(ExampleService, StoppingNeverWaitsForTheServiceToEnd) {
    // A service that ignores SIGTERM: the engine's shutdown returns while it still runs, and the
    // event loop kills it after the grace period.
    installService("bin/zellori-fixture",
                   "trap '' TERM\nwhile [ \"$1\" != --port-file ]; do shift; done\n"
                   "echo 4321 > \"$2\"\nwhile true; do sleep 0.1; done");
    auto engine = setup.engine(EngineKind::claude, threadId);
    EXPECT_EQ(runTurn(*engine, "go").error, std::nullopt);
    // Taken before the shutdown, while the log's last line is known to be this service.
    const pid_t service = lastPid();
    engine->shutdown();
    // Has to come straight after shutdown, before the event loop runs again, or the delayed kill
    // could already have happened.
    EXPECT_FALSE(testing::processIsGone(service)) << "shutdown waited for the service";
    EXPECT_TRUE(endsWhileTheLoopRuns(service));
}

TEST_F(ExampleService, OnlyStartedWhenAskedFor) {
    installService();
    // An empty optional leaves the variable unset. A skip value of 1 wins over a demo value of 1,
    // and a skip value of 0 asks for the service even without the demo variable. With neither set,
    // or with demo at 0, nothing is started.
    struct Case {
        std::optional<QString> demo;
        std::optional<QString> skip;
        bool started;
    } cases[] = {
        {"1", std::nullopt, true},           {std::nullopt, "0", true},  {"1", "1", false},
        {std::nullopt, std::nullopt, false}, {"0", std::nullopt, false},
    };
    for (const Case& c : cases) {
        // The log's existence is what tells whether the service started, so the log of the case
        // before must go first.
        std::filesystem::remove(log());
        // The environment is shared by the cases and the fixture has already set the demo
        // variable, so both are cleared before a case adds its own.
        setup.environment.remove("ZELLORI_DEMO");
        setup.environment.remove("ZELLORI_SKIP_FIXTURE");
        if (c.demo)
            setup.environment.insert("ZELLORI_DEMO", *c.demo);
        if (c.skip)
            setup.environment.insert("ZELLORI_SKIP_FIXTURE", *c.skip);
        // A new id gives each case a chat with no saved session, so a port or service from the
        // case before cannot affect it.
        auto engine = setup.engine(EngineKind::claude, QUuid::createUuid());
        EXPECT_EQ(runTurn(*engine, "go").error, std::nullopt);
        EXPECT_EQ(std::filesystem::exists(log()), c.started)
            << c.demo.value_or("-").toStdString() << " " << c.skip.value_or("-").toStdString();
        // The client gets the value 1 in all five cases, even where the service was not started or
        // where the test itself passed 0.
        EXPECT_NE(clientEnvironment().find("ZELLORI_SKIP_FIXTURE=1\n"), std::string::npos);
        engine->shutdown();
    }
}

}  // namespace
}  // namespace zellori
