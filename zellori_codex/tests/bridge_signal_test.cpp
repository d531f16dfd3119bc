// SIGINT and SIGTERM during a turn: the turn fails the ordinary way and nothing the bridge
// started, nor anything they started, outlives it.
#include <csignal>

#include "zellori_codex/tests/bridge_fixture.h"

namespace zellori::codex::testing {
namespace {

using zellori::testing::builtProgram;
using zellori::testing::ChildProcess;

// Adds a way to signal a bridge in the middle of a turn, which `runBridge` cannot do because it
// returns after the bridge has exited.
class BridgeSignalTest : public BridgeTest {
protected:
    // Starts the bridge, waits until its turn runs, sends `signal` and returns what it printed.
    BridgeOutcome interruptTurn(int signal, std::vector<pid_t>& started) {
        ChildProcess bridge({builtProgram("zellori-codex").string(), "Wait."}, bridgeOptions());
        bridge.closeInput();
        // A non-fatal check is needed because googletest's fatal ones work only in functions
        // returning void.
        EXPECT_TRUE(waitForReceived("turn/start"));
        // The pids must be collected before the signal, while the processes are still there to be
        // found.
        started = childrenOf(bridge.pid());
        // The app-server's own child is not a child of the bridge, so its pid comes from the
        // record file.
        for (const json& record : records()) {
            if (record.contains("grandchild")) {
                started.push_back(record["grandchild"].get<pid_t>());
            }
        }
        ::kill(bridge.pid(), signal);
        BridgeOutcome outcome;
        std::istringstream output(bridge.readRemainingOutput());
        outcome.status = bridge.wait();
        for (std::string line; std::getline(output, line);) {
            outcome.lines.push_back(json::parse(line));
        }
        outcome.errors = bridge.standardError();
        return outcome;
    }
};

TEST_F(BridgeSignalTest, AStopSignalFailsTheTurnAndEndsEveryDescendant) {
    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        // A record left from the SIGINT round would already contain "turn/start", and the SIGTERM
        // round would then signal its bridge too early.
        std::filesystem::remove(recordFile);
        // The grandchild step stands before turn/start, so its pid is recorded by the time the
        // turn is seen to run.
        scriptCodex(
            steps({handshake(), json::array({{{"startGrandchild", true}}}), turnStartAnswered()}));
        std::vector<pid_t> started;
        BridgeOutcome outcome = interruptTurn(signal, started);

        EXPECT_EQ(outcome.status, 1);
        ASSERT_FALSE(outcome.lines.empty());
        EXPECT_EQ(outcome.lines.back(),
                  json({{"type", "turn.failed"},
                        {"error", {{"message", "scripted-codex closed its connection."}}}}));
        // The tool server, the app-server and the app-server's own child.
        EXPECT_EQ(started.size(), 3u);
        for (pid_t pid : started) {
            EXPECT_TRUE(processIsGone(pid)) << pid;
        }
    }
}

// The app-server is told to ignore SIGTERM, so its disappearance shows that stopping does not end
// with that signal.
TEST_F(BridgeSignalTest, AChildThatIgnoresSIGTERMIsKilledAfterAStopSignal) {
    scriptCodex(steps({handshake(), json::array({{{"ignoreTerminate", true}}}), turnStartAnswered(),
                       json::array({{{"pause", true}}})}));
    std::vector<pid_t> started;
    BridgeOutcome outcome = interruptTurn(SIGTERM, started);

    EXPECT_EQ(outcome.status, 1);
    ASSERT_FALSE(outcome.lines.empty());
    EXPECT_EQ(outcome.lines.back()["error"]["message"], "scripted-codex closed its connection.");
    // The tool server and the app-server; this scenario starts no grandchild.
    EXPECT_EQ(started.size(), 2u);
    for (pid_t pid : started) {
        EXPECT_TRUE(processIsGone(pid)) << pid;
    }
}

// Here no signal reaches the bridge: the turn completes, and the ordinary shutdown must deal with
// the stubborn child without spoiling the exit status of 0.
TEST_F(BridgeSignalTest, AChildThatIgnoresSIGTERMIsKilledAtTheEndOfATurn) {
    scriptCodex(steps({handshake(), json::array({{{"ignoreTerminate", true}}}), turnStartAnswered(),
                       turnCompleted(), json::array({{{"pause", true}}})}));
    BridgeOutcome outcome = runBridge();

    EXPECT_EQ(outcome.status, 0) << outcome.errors;
    pid_t appServer = records().at(0)["started"]["pid"].get<pid_t>();
    EXPECT_TRUE(processIsGone(appServer));
}

}  // namespace
}  // namespace zellori::codex::testing
