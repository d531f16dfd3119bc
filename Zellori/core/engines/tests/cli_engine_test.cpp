// The local engine with client scripts written by each test: locating the tool, what a turn
// gives the client, how output, exit status and standard error become events and errors, the
// session across turns and engines, and stopping.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include <QCoro/QCoroTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QTimer>

#include "Zellori/core/engines/tests/local_turn.h"
#include "common/atomic_file.h"
#include "testing/child_process.h"
#include "testing/test_files.h"

namespace zellori {
namespace {

using testing::LocalSetup;
using testing::readText;
using testing::runTurn;
using testing::TurnOutcome;
using testing::writeExecutable;

// Written in upper case on purpose: the state directory and the --session-id argument are expected
// in lower case.
const QUuid threadId = QUuid::fromString(QStringLiteral("{6B1F0E2A-93C4-4D7E-8A55-0123456789AB}"));

// A script body that records its arguments, environment, folder and standard input in RECORD.
std::string recordingScript(const std::filesystem::path& record) {
    // Each run overwrites the four files, so they describe the latest turn only. The arguments go
    // one to a line with the script's own path first, and readlink shows the script's standard
    // input because it inherits it.
    return "R='" + record.string() +
           "'\nmkdir -p \"$R\"\n"
           "printf '%s\\n' \"$0\" \"$@\" > \"$R/args\"\nenv > \"$R/env\"\npwd > \"$R/cwd\"\n"
           "readlink /proc/self/fd/0 > \"$R/stdin\"\n";
}

std::string environmentValue(const std::string& env, const std::string& name) {
    std::istringstream lines(env);
    for (std::string line; std::getline(lines, line);) {
        // Searching backwards from position 0 can match only at the start of the line, and the "="
        // keeps CLAUDE from matching a longer name such as CLAUDE_X. A variable that is missing
        // gives "<unset>", which differs from one set to nothing.
        if (line.rfind(name + "=", 0) == 0)
            return line.substr(name.size() + 1);
    }
    return "<unset>";
}

TEST(AvailableExecutable, OverrideSearchListAndPath) {
    LocalSetup setup;
    const auto home = setup.root() / "home";
    writeExecutable(home / ".local/bin/claude", "#!/bin/sh\n");
    writeExecutable(setup.root() / "path1/claude", "#!/bin/sh\n");
    writeExecutable(setup.root() / "path2/codex", "#!/bin/sh\n");
    std::filesystem::create_directories(setup.root() / "plain");
    // This file gets no execute permission, so it must be passed over both as an override and as a
    // find on PATH.
    std::ofstream(setup.root() / "plain/claude") << "not executable";
    // The home folder comes from this process's HOME, as none of the environments in the table
    // below contains one.
    qputenv("HOME", QByteArray::fromStdString(home.string()));

    auto at = [&](const std::filesystem::path& p) { return QString::fromStdString(p.string()); };
    // `environment` holds all the variables handed to the search. In the second case PATH has
    // empty entries at its start and middle, and path1 holds only claude, so codex must be found
    // in path2.
    struct Case {
        const char* name;
        EngineKind kind;
        std::map<QString, QString> environment;
        std::optional<QString> found;
    } cases[] = {
        {"home local bin comes first",
         EngineKind::claude,
         {{"PATH", at(setup.root() / "path1")}},
         at(home / ".local/bin/claude")},
        {"path directories follow",
         EngineKind::codex,
         {{"PATH", ":" + at(setup.root() / "path1") + "::" + at(setup.root() / "path2")}},
         at(setup.root() / "path2/codex")},
        {"override alone, even when not executable",
         EngineKind::claude,
         {{"CLAUDE", at(setup.root() / "plain/claude")}, {"PATH", at(setup.root() / "path1")}},
         std::nullopt},
        {"override with a tilde",
         EngineKind::codex,
         {{"CODEX", "~/../path2/codex"}},
         "~/../path2/codex"},
        {"nothing anywhere",
         EngineKind::codex,
         {{"PATH", at(setup.root() / "plain")}},
         std::nullopt},
    };
    for (const Case& c : cases) {
        QProcessEnvironment environment;
        for (const auto& [name, value] : c.environment)
            environment.insert(name, value);
        auto found = CLIEngine::availableExecutable(c.kind, environment);
        std::optional<QString> expected = c.found;
        // A leading tilde in the expected path stands for the temporary home: "~/../path2/codex"
        // becomes "<root>/home/../path2/codex". The ".." stays, since the result is compared as
        // text and is not normalized.
        if (expected && expected->startsWith('~'))
            expected->replace(0, 1, at(home));
        EXPECT_EQ(found, expected) << c.name;
    }
    qunsetenv("HOME");
    qputenv("HOME", QByteArray(getenv("PWD") ? getenv("PWD") : "/"));
}

TEST(CLIEngine, StartChecksKindAndChatAndCreatesThePrivateStateDirectory) {
    LocalSetup setup;
    auto engine = setup.engine(EngineKind::claude, threadId);
    EXPECT_EQ(engine->start(EngineKind::claude, threadId), std::nullopt);
    // Starting again with the same kind and chat is allowed, also when the state directory already
    // exists.
    EXPECT_EQ(engine->start(EngineKind::claude, threadId), std::nullopt);
    const auto mismatch =
        CLIEngineError(QStringLiteral("A thread's model and identity cannot change."));
    // A different kind or a different chat is enough on its own to be refused.
    EXPECT_EQ(engine->start(EngineKind::codex, threadId), mismatch);
    EXPECT_EQ(engine->start(EngineKind::claude, QUuid::createUuid()), mismatch);
    auto status = std::filesystem::status(engine->stateDirectory().toStdString());
    // The whole permission set is compared, so any right for the group or for others fails the
    // test.
    EXPECT_EQ(status.permissions() & std::filesystem::perms::all, std::filesystem::perms(0700));
    EXPECT_TRUE(engine->stateDirectory().endsWith(lowercaseUUID(threadId)));
}

TEST(CLIEngine, MissingToolOrClientScriptEndsTheTurnWithItsMessage) {
    LocalSetup setup;
    // The override names a file that does not exist, and an override is not followed by a search,
    // so a codex installed on the machine cannot change the result.
    setup.environment.insert("CODEX", QString::fromStdString((setup.root() / "none").string()));
    TurnOutcome missingTool = runTurn(*setup.engine(EngineKind::codex, threadId), "hi");
    EXPECT_EQ(missingTool.error,
              CLIEngineError(
                  "Codex CLI is not installed. Install and sign in to Codex, then send again."));

    // No script was written for Claude in this setup, so the turn gets past locating the tool and
    // ends at the client script.
    TurnOutcome missingScript = runTurn(*setup.engine(EngineKind::claude, threadId), "hi");
    EXPECT_EQ(missingScript.error,
              CLIEngineError(
                  "The Zellori client is missing from this app. Rebuild or reinstall Zellori."));
    // A turn that never ran a client gives no events, not even the final page that ends the turns
    // in the table of outcomes below.
    EXPECT_TRUE(missingScript.events.isEmpty());
}

TEST(CLIEngine, ClaudeTurnsGetTheirEnvironmentAndKeepTheConversation) {
    LocalSetup setup;
    const auto record = setup.root() / "record";
    // Recognizable values, to show below that the user's PATH is kept behind the fixed folders and
    // that the port is passed on unchanged.
    setup.environment.insert("PATH", "/custom/bin");
    setup.environment.insert("ZELLORI_PORT", "1");
    setup.writeScript(
        EngineKind::claude,
        recordingScript(record) +
            "echo '{\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"conv-7\"}'\n"
            "echo "
            "'{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":"
            "\"hello\"}]}}'\n");
    auto engine = setup.engine(EngineKind::claude, threadId);
    // The prompt begins with a dash to show that it arrives as one plain argument, in first place,
    // and is not taken for an option.
    TurnOutcome first = runTurn(*engine, "-n first prompt");
    EXPECT_EQ(first.error, std::nullopt);
    EXPECT_EQ(first.texts(), QList<QString>{"hello"});

    const std::string state = engine->stateDirectory().toStdString();
    // With no conversation stored yet, the first turn proposes the chat's own id through
    // --session-id. The client answers with "conv-7", and that is the id later turns must use.
    EXPECT_EQ(readText(record / "args"), setup.clientDir().toStdString() +
                                             "/bin/run-claude.sh\n-n first prompt\n--session-id\n" +
                                             lowercaseUUID(threadId).toStdString() + "\n");
    const std::string env = readText(record / "env");
    EXPECT_EQ(environmentValue(env, "CLAUDE"), (setup.root() / "tools/claude").string());
    EXPECT_EQ(environmentValue(env, "ZELLORI_PAGE_FILE"), state + "/page.json");
    EXPECT_EQ(environmentValue(env, "ZELLORI_WORK_DIR"), state + "/work");
    EXPECT_EQ(environmentValue(env, "ZELLORI_RUNTIME_DIR"), state + "/runtime");
    EXPECT_EQ(environmentValue(env, "ZELLORI_SKIP_FIXTURE"), "1");
    EXPECT_EQ(environmentValue(env, "ZELLORI_PORT"), "1") << "left alone without the example site";
    // The expected home is asked for at this moment, so the check does not depend on what HOME an
    // earlier test left behind. The user's own entry comes last.
    EXPECT_EQ(environmentValue(env, "PATH"),
              QDir::homePath().toStdString() +
                  "/.local/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/custom/bin");
    EXPECT_EQ(readText(record / "cwd"), state + "/work\n");
    // The client must find its input at an end at once, or it could wait for text that nobody
    // types.
    EXPECT_EQ(readText(record / "stdin"), "/dev/null\n");

    EXPECT_EQ(runTurn(*engine, "second").error, std::nullopt);
    // The second turn resumes the id the client announced, conv-7, and not the chat's id. The
    // record now holds only this turn's arguments.
    EXPECT_EQ(readText(record / "args"),
              setup.clientDir().toStdString() + "/bin/run-claude.sh\nsecond\n--resume\nconv-7\n");

    // A new engine for the chat reads the conversation back from its session file.
    auto again = setup.engine(EngineKind::claude, threadId);
    // No turn and no start() comes before this, so the stored session must be available as soon as
    // the engine exists.
    EXPECT_EQ(again->session().sessionId, "conv-7");
    // The same chat opened with the other kind must not pick up Claude's conversation id.
    EXPECT_EQ(setup.engine(EngineKind::codex, threadId)->session().sessionId, std::nullopt);
}

TEST(CLIEngine, CodexResumesThroughTheEnvironmentOnly) {
    LocalSetup setup;
    const auto record = setup.root() / "record";
    // A value inherited from the surroundings must not make a new chat resume someone else's
    // conversation. The first turn is expected to run with the variable removed.
    setup.environment.insert("ZELLORI_CODEX_RESUME", "stale");
    setup.writeScript(EngineKind::codex,
                      recordingScript(record) +
                          "echo '{\"type\":\"thread.started\",\"thread_id\":\"th-1\"}'\n"
                          "echo "
                          "'{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\","
                          "\"text\":\"ok\"}}'\n");
    auto engine = setup.engine(EngineKind::codex, threadId);
    EXPECT_EQ(runTurn(*engine, "one").error, std::nullopt);
    EXPECT_EQ(environmentValue(readText(record / "env"), "ZELLORI_CODEX_RESUME"), "<unset>");
    // Only the script and the prompt: unlike Claude's, this client gets no session option on its
    // command line.
    EXPECT_EQ(readText(record / "args"),
              setup.clientDir().toStdString() + "/bin/run-codex.sh\none\n");
    EXPECT_EQ(runTurn(*engine, "two").error, std::nullopt);
    // The id from the first turn's thread.started line replaces the stale value in the second
    // turn.
    EXPECT_EQ(environmentValue(readText(record / "env"), "ZELLORI_CODEX_RESUME"), "th-1");
}

// The table fixes which outcome wins. An error reported in the output comes first, and the latest
// one counts, then a failing exit status, then the lack of a reply. The last two carry the
// standard error text after their message, while a reported error stands alone.
TEST(CLIEngine, OutputExitStatusAndStandardErrorDecideHowTheTurnEnds) {
    const std::string text =
        "echo "
        "'{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"t\"}]}}'"
        "\n";
    // A tool call does not count as a reply, so a turn with nothing else ends with "finished
    // without a reply" although it exited with 0.
    const std::string toolOnly =
        "echo "
        "'{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"tool_use\",\"name\":\"z\","
        "\"input\":{}}]}}'\n";
    // Reported inside the output while the script itself still exits with 0, so the error has to
    // be taken from the line and not from the status.
    const std::string failure =
        "echo '{\"type\":\"result\",\"is_error\":true,\"result\":\"quota\"}'\n";
    struct Case {
        const char* name;
        std::string body;
        std::optional<EngineError> error;
    } cases[] = {
        {"text and exit 0", text, std::nullopt},
        {"tool calls only", toolOnly + "echo 'diagnostic' >&2\n",
         CLIEngineError("Claude finished without a reply.\ndiagnostic\n")},
        {"nothing and no diagnostics", "", CLIEngineError("Claude finished without a reply.")},
        {"error line then text", failure + text, CLIEngineError("quota")},
        {"later error wins", failure + "echo '{\"type\":\"result\",\"is_error\":true}'\n",
         CLIEngineError("Claude could not complete this turn.")},
        {"error line and a failing exit", failure + "exit 4\n", CLIEngineError("quota")},
        {"failing exit after text", text + "echo 'boom' >&2\nexit 3\n",
         CLIEngineError("Claude exited with code 3.\nboom\n")},
        {"unterminated last line",
         "printf '%s' '{\"type\":\"result\",\"is_error\":true,\"errors\":[\"a\",\"b\"]}'\n",
         CLIEngineError("a\nb")},
    };
    for (const Case& c : cases) {
        // Each case gets its own setup, so no session or page of an earlier case can reach the
        // next one.
        LocalSetup setup;
        setup.writeScript(EngineKind::claude, c.body);
        TurnOutcome outcome = runTurn(*setup.engine(EngineKind::claude, threadId), "go");
        EXPECT_EQ(outcome.error, c.error) << c.name;
        // An assertion, because back() on an empty list is undefined. It ends the whole test, the
        // remaining cases included.
        ASSERT_FALSE(outcome.events.isEmpty()) << c.name;
        // These scripts write no page file, so the closing page is the empty one. It comes last
        // also when the turn fails.
        EXPECT_EQ(outcome.events.back(), EngineEvent(PageChange{})) << c.name << ": one final page";
    }
}

TEST(CLIEngine, NoisyStandardErrorContributesOnlyItsLastTwoThousandCharacters) {
    LocalSetup setup;
    // 3000 lines of "é" plus a line feed: 9000 bytes, 6000 characters, ending with a marker.
    setup.writeScript(EngineKind::claude,
                      "for i in $(seq 3000); do echo 'é' >&2; done\necho END >&2\nexit 2\n");
    TurnOutcome outcome = runTurn(*setup.engine(EngineKind::claude, threadId), "go");
    ASSERT_TRUE(outcome.error);
    const QString prefix = QStringLiteral("Claude exited with code 2.\n");
    ASSERT_TRUE(outcome.error->description.startsWith(prefix));
    const QString tail = outcome.error->description.mid(prefix.size());
    // The last 2000 characters are 998 lines of "é" and a line feed, 1996 in all, and the 4 of
    // "END" with its line feed. Counting bytes instead would keep only about 1330 characters, as
    // each "é" line takes 3 bytes.
    EXPECT_EQ(tail.size(), 2000);
    EXPECT_TRUE(tail.endsWith(QStringLiteral("é\nEND\n")));
}

TEST(CLIEngine, TheErrorTailNeverCutsACharacterInTwo) {
    LocalSetup setup;
    // 3000 emoji of two UTF-16 units each, then three characters: a cut by UTF-16 units would
    // leave half of a surrogate pair at the start.
    setup.writeScript(EngineKind::claude,
                      "for i in $(seq 3000); do printf '\xf0\x9f\x98\x80' >&2; done\n"
                      "printf 'EN\\n' >&2\nexit 2\n");
    TurnOutcome outcome = runTurn(*setup.engine(EngineKind::claude, threadId), "go");
    ASSERT_TRUE(outcome.error);
    const QString prefix = QStringLiteral("Claude exited with code 2.\n");
    ASSERT_TRUE(outcome.error->description.startsWith(prefix));
    const QString tail = outcome.error->description.mid(prefix.size());
    // The limit counts whole characters: 1997 emoji and the 3 of "EN" with its line feed make
    // 2000, which is 3997 UTF-16 units. Keeping 2000 units would leave 1997 for the emoji, an odd
    // number, and so half a pair at the front.
    EXPECT_EQ(tail, QString::fromUtf8("\xf0\x9f\x98\x80").repeated(1997) + QStringLiteral("EN\n"));
}

TEST(CLIEngine, PagesAreReadAfterEachFinishedToolCallAndAtTheEnd) {
    LocalSetup setup;
    // The engine is made before the script because the script has to contain the path of this
    // engine's page file.
    auto engine = setup.engine(EngineKind::claude, threadId);
    const std::string pageFile = engine->stateDirectory().toStdString() + "/page.json";
    // The page is written between the tool call and its result, so it is on file by the time the
    // engine reads the result line.
    setup.writeScript(
        EngineKind::claude,
        "echo "
        "'{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"tool_use\",\"name\":\"z\","
        "\"input\":{\"command\":\":o a\"}}]}}'\n"
        "printf '%s' '{\"uri\":\"http://127.0.0.1:1/a\",\"markdown\":\"A\",\"controls\":[]}' > '" +
            pageFile +
            "'\n"
            "echo "
            "'{\"type\":\"user\",\"message\":{\"content\":[{\"type\":\"tool_result\",\"content\":"
            "\"A\"}]}}'\n"
            "echo "
            "'{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":"
            "\"done\"}]}}'\n");
    TurnOutcome outcome = runTurn(*engine, "go");
    EXPECT_EQ(outcome.error, std::nullopt);
    const Page a{"http://127.0.0.1:1/a", "A"};
    // The page follows the tool's result, not its call, and is sent again at the end even though
    // it has not changed. The tool input is compared as compact JSON text, so spacing matters.
    EXPECT_EQ(outcome.events,
              (QList<EngineEvent>{ToolCall{"z", R"({"command":":o a"})"}, PageChange{a},
                                  AssistantText{"done"}, PageChange{a}}));
}

TEST(CLIEngine, StopTerminatesTheClientAndKillsOneThatIgnoresIt) {
    LocalSetup setup;
    const auto pidFile = setup.root() / "pid";
    // The order of the script matters: the signal is ignored first, then the process id is stored,
    // and only then comes the text. Once the test sees that text, the other two are known to be
    // done.
    setup.writeScript(EngineKind::claude, "trap '' TERM\necho $$ > '" + pidFile.string() +
                                              "'\n"
                                              "echo "
                                              "'{\"type\":\"assistant\",\"message\":{\"content\":[{"
                                              "\"type\":\"text\",\"text\":\"working\"}]}}'\n"
                                              "while true; do sleep 0.1; done\n");
    auto engine = setup.engine(EngineKind::claude, threadId);
    EngineEventStream stream = engine->send("go");
    auto first = QCoro::waitFor(stream.next());
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, EngineEvent(AssistantText{"working"}));
    const pid_t pid = std::stoi(readText(pidFile));

    QElapsedTimer clock;
    clock.start();
    engine->stop();
    // Waiting this way keeps the event loop running, which the delayed kill needs since it is a
    // timer on this thread. After 1 s the 3 s of killDelayMilliseconds are not over.
    QCoro::waitFor(QCoro::sleepFor(std::chrono::milliseconds(1000)));
    EXPECT_FALSE(testing::processIsGone(pid)) << "SIGTERM is ignored, so it still runs";
    // The stream is expected to stay open until the child is really gone, so collecting the rest
    // lasts until the kill.
    TurnOutcome rest = QCoro::waitFor(testing::collect(std::move(stream)));
    // The bound lies 100 ms below the kill delay to allow for timer inaccuracy. An immediate kill
    // would still fail it.
    EXPECT_GE(clock.elapsed(), 2900);
    EXPECT_TRUE(testing::processIsGone(pid));
    ASSERT_TRUE(rest.error);
    // A stopped turn ends with an error marked as a cancellation, which lets a caller tell it from
    // a failure of the client.
    EXPECT_TRUE(rest.error->isCancellation());
}

TEST(CLIEngine, AConsumerThatStopsListeningEndsTheTurnAndTheNextTurnRuns) {
    LocalSetup setup;
    const auto pidFile = setup.root() / "pid";
    // `exec` makes the sleep take over the shell's process, so the stored id is that of the sleep
    // itself and terminating it leaves no child behind.
    setup.writeScript(EngineKind::claude, "if [ \"$1\" = slow ]; then echo $$ > '" +
                                              pidFile.string() +
                                              "'; exec sleep 60; fi\n"
                                              "echo "
                                              "'{\"type\":\"assistant\",\"message\":{\"content\":[{"
                                              "\"type\":\"text\",\"text\":\"fast\"}]}}'\n");
    auto engine = setup.engine(EngineKind::claude, threadId);
    {
        // Nothing calls stop() in this test. Leaving the block destroys the stream, and that alone
        // has to cancel the turn.
        EngineEventStream slow = engine->send("slow");
        // Waits up to 100 times 50 ms, 5 s, with the event loop running so that the turn can
        // progress. The slow client must really be running before the stream is dropped, or the
        // test would cancel a turn that had not started.
        for (int i = 0; i < 100 && !std::filesystem::exists(pidFile); ++i) {
            QCoro::waitFor(QCoro::sleepFor(std::chrono::milliseconds(50)));
        }
        ASSERT_TRUE(std::filesystem::exists(pidFile));
    }
    // The next turn waits for the cancelled one, then runs normally.
    TurnOutcome next = runTurn(*engine, "fast");
    EXPECT_EQ(next.error, std::nullopt);
    EXPECT_EQ(next.texts(), QList<QString>{"fast"});
    // Only the slow branch writes the id, so the file still names the first client after the
    // second turn.
    EXPECT_TRUE(testing::processIsGone(std::stoi(readText(pidFile))));
}

TEST(CLIEngine, TurnsOfOneEngineNeverOverlap) {
    LocalSetup setup;
    const auto log = setup.root() / "log";
    // Each turn logs its start and end with 0.3 s between them, long enough for an overlapping
    // turn to write its start in the gap.
    setup.writeScript(EngineKind::claude, "echo \"start $1\" >> '" + log.string() +
                                              "'\nsleep 0.3\n"
                                              "echo \"end $1\" >> '" +
                                              log.string() +
                                              "'\n"
                                              "echo "
                                              "'{\"type\":\"assistant\",\"message\":{\"content\":[{"
                                              "\"type\":\"text\",\"text\":\"x\"}]}}'\n");
    auto engine = setup.engine(EngineKind::claude, threadId);
    // Both turns are sent before either is waited for, so it is the engine that has to hold the
    // second one back.
    auto a = testing::collect(engine->send("a"));
    auto b = testing::collect(engine->send("b"));
    // Waiting for the later turn first shows that it does not depend on anyone waiting for the
    // earlier one.
    EXPECT_EQ(QCoro::waitFor(std::move(b)).error, std::nullopt);
    EXPECT_EQ(QCoro::waitFor(std::move(a)).error, std::nullopt);
    // Overlapping turns would give "start a" followed by "start b". This order also shows that
    // turns run in the order they were sent.
    EXPECT_EQ(readText(log), "start a\nend a\nstart b\nend b\n");
}

TEST(CLIEngine, AnUnwritableSessionFileEndsTheTurnWithThePlatformError) {
    LocalSetup setup;
    auto engine = setup.engine(EngineKind::claude, threadId);
    // The state directory has to exist before the obstacle can be placed in it, and start()
    // creates it.
    ASSERT_EQ(engine->start(EngineKind::claude, threadId), std::nullopt);
    // A folder in the file's place makes the atomic write fail, for root too.
    std::filesystem::create_directories(engine->stateDirectory().toStdString() + "/session.json/x");
    // The init line is what makes the engine store a session id. The client then stays for a
    // minute, so the write fails while it is still running.
    setup.writeScript(
        EngineKind::claude,
        "echo '{\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"s\"}'\nexec sleep 60\n");
    TurnOutcome outcome = runTurn(*engine, "go");
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->kind, EngineError::Kind::platform);
    // Only the file's name is checked, because the rest of a platform error's wording comes from
    // the system.
    EXPECT_TRUE(outcome.error->description.contains("session.json"))
        << outcome.error->description.toStdString();
}

}  // namespace
}  // namespace zellori
