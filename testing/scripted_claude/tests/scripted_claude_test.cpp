// The scripted Claude stand-in on its own: the endings and failures its scenarios promise, and
// the command lines it refuses the way the real tool does, so that engine tests can rely on them.
#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/atomic_file.h"
#include "testing/child_process.h"
#include "testing/temporary_directory.h"

namespace zellori::scripted {
namespace {

using nlohmann::json;
using zellori::testing::builtProgram;
using zellori::testing::ChildProcess;

// Base for command lines that should pass the option checks. Dropping --verbose alone is enough
// for a refusal, as the NotVerbose row shows. Tests copy it before adding arguments.
const std::vector<std::string> printMode{"--print", "--output-format", "stream-json", "--verbose"};

// What one finished run left behind. A line that is not JSON still takes its place in lines, as a
// discarded value, so counts and indexes match the raw output.
struct Outcome {
    std::optional<int> status;
    std::vector<json> lines;
    std::string rawOutput;
    std::string errors;
};

class ScriptedClaudeTest : public ::testing::Test {
protected:
    // Writes an empty step list first, so a test that never calls script(), such as the refusal
    // rows, still points the program at an existing scenario. A later script() call replaces it.
    ScriptedClaudeTest() { script(json::array()); }

    void script(const json& steps) {
        writeFileAtomically(directory.path() / "scenario.json", json({{"steps", steps}}).dump());
    }

    // Hands over the two file paths through the environment, so the arguments stay exactly those
    // under test. The child's input is left open: the caller has to write the prompt and close it.
    ChildProcess start(const std::vector<std::string>& arguments) {
        std::vector<std::string> command{builtProgram("scripted-claude").string()};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return ChildProcess(
            command,
            {{{"ZELLORI_SCRIPTED_CLAUDE_SCENARIO", (directory.path() / "scenario.json").string()},
              {"ZELLORI_SCRIPTED_CLAUDE_RECORD", record.string()}},
             directory.path()});
    }

    // The order matters. Input is closed before reading, since a child waiting for the end of its
    // prompt would never finish its output. Output is drained before wait(), since a child blocked
    // on a full pipe would never exit.
    Outcome run(const std::vector<std::string>& arguments, const std::string& input = "Hi") {
        ChildProcess child = start(arguments);
        child.write(input);
        child.closeInput();
        Outcome outcome;
        outcome.rawOutput = child.readRemainingOutput();
        outcome.status = child.wait();
        std::istringstream output(outcome.rawOutput);
        for (std::string line; std::getline(output, line);) {
            // With exceptions turned off, bad text gives a discarded value instead of ending the
            // test here.
            outcome.lines.push_back(json::parse(line, nullptr, false));
        }
        outcome.errors = child.standardError();
        return outcome;
    }

    // Reads the file afresh on each call, so it can be polled while the child is still writing. A
    // missing file gives an empty list, and a half-written last line a discarded value that
    // contains no keys.
    std::vector<json> records() const {
        std::vector<json> lines;
        std::ifstream file(record);
        for (std::string line; std::getline(file, line);) {
            lines.push_back(json::parse(line, nullptr, false));
        }
        return lines;
    }

    // The --mcp-config text that starts the real tool server.
    std::vector<std::string> withToolServer() const {
        std::vector<std::string> arguments = printMode;
        // The server's key is the middle part of the tool name mcp__zellori__zellori that the
        // tests below allow or expect to be denied.
        json config = {
            {"mcpServers",
             {{"zellori",
               {{"type", "stdio"}, {"command", builtProgram("zellori-mcp").string()}}}}}};
        arguments.insert(arguments.end(), {"--mcp-config", config.dump()});
        return arguments;
    }

    // Must stay declared before record, whose initializer calls directory.path(); members are
    // initialized in the order of declaration.
    zellori::testing::TemporaryDirectory directory;
    std::filesystem::path record = directory.path() / "record.jsonl";
};

// One scenario and the ending it must produce. lastLine needs to hold only the keys that matter,
// as other keys in the real line are not compared.
struct EndingCase {
    std::string name;
    json steps;
    int status;
    // The last line, or null for none after the init line; and what standard error ends with.
    json lastLine;
    std::string errors;
};

// GoogleTest finds this by argument-dependent lookup, so it has to live in the namespace of
// EndingCase. Failures then show the row's name instead of a dump of its bytes.
void PrintTo(const EndingCase& row, std::ostream* out) {
    *out << row.name;
}

class ScenarioEndingTest : public ScriptedClaudeTest,
                           public ::testing::WithParamInterface<EndingCase> {};

TEST_P(ScenarioEndingTest, EndsAsTheScenarioSays) {
    const EndingCase& row = GetParam();
    script(row.steps);
    std::vector<std::string> arguments = printMode;
    arguments.insert(arguments.end(), {"--session-id", "0f8fad5b-d9cb-469f-a165-70867728950e"});

    Outcome outcome = run(arguments);

    EXPECT_EQ(outcome.status, row.status) << outcome.errors;
    // Stops here when there is no output, because front() and back() on an empty vector are
    // undefined.
    ASSERT_FALSE(outcome.lines.empty());
    EXPECT_EQ(outcome.lines.front()["session_id"], "0f8fad5b-d9cb-469f-a165-70867728950e");
    if (row.lastLine.is_null()) {
        EXPECT_EQ(outcome.lines.size(), 1u) << outcome.rawOutput;
    } else {
        // A mutable copy, because [] on a const json requires the key to exist. Here a missing key
        // becomes null and fails the comparison with a readable message.
        json last = outcome.lines.back();
        for (const auto& [name, value] : row.lastLine.items()) {
            EXPECT_EQ(last[name], value) << name << " in " << last.dump();
        }
    }
    EXPECT_TRUE(outcome.errors.ends_with(row.errors)) << outcome.errors;
}

// The rows fix these rules: the result is the text of the last say ("b" after "a" and "b"), a
// plain fail exits with 1 while one with its own status keeps it, "ab" with count 3 gives
// "ababab", and an unknown step exits with 3. The lambda turns names into test names, so they must
// be unique and hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Steps, ScenarioEndingTest,
    ::testing::Values(
        EndingCase{"Success", json::parse(R"([{"say":"a"},{"say":"b"}])"), 0,
                   json::parse(R"({"type":"result","is_error":false,"result":"b"})"), ""},
        EndingCase{"FailWithErrors", json::parse(R"([{"say":"a"},{"fail":"broke"}])"), 1,
                   json::parse(R"({"type":"result","is_error":true,"errors":["broke"]})"), ""},
        EndingCase{"FailWithResultAndStatus",
                   json::parse(R"([{"fail":{"result":"over"},"status":2}])"), 2,
                   json::parse(R"({"type":"result","is_error":true,"result":"over"})"), ""},
        EndingCase{"ExitWithoutResult", json::parse(R"([{"stderr":"ab","count":3},{"exit":7}])"), 7,
                   nullptr, "ababab"},
        EndingCase{"RawOutput", json::parse(R"([{"write":"{\"type\":\"x\"}\n"},{"exit":0}])"), 0,
                   json::parse(R"({"type":"x"})"), ""},
        EndingCase{"BrokenScenario", json::parse(R"([{"dance":true}])"), 3, nullptr,
                   "scripted-claude: unknown step {\"dance\":true}\n"}),
    [](const ::testing::TestParamInfo<EndingCase>& info) { return info.param.name; });

// A complete command line, to which the test adds nothing, and the whole error text without its
// final newline, which the test appends.
struct RefusalCase {
    std::string name;
    std::vector<std::string> arguments;
    std::string error;
};

void PrintTo(const RefusalCase& row, std::ostream* out) {
    *out << row.name;
}

class CommandLineRefusalTest : public ScriptedClaudeTest,
                               public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(CommandLineRefusalTest, RefusesLikeTheRealTool) {
    // Input is empty so that a row can lack a prompt altogether. The checks then demand an exact
    // error and no output, meaning that the refusal comes before the init line.
    Outcome outcome = run(GetParam().arguments, "");

    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.errors, GetParam().error + "\n");
    EXPECT_TRUE(outcome.rawOutput.empty());
}

std::vector<std::string> printModeWith(std::vector<std::string> more) {
    std::vector<std::string> arguments = printMode;
    arguments.insert(arguments.end(), more.begin(), more.end());
    return arguments;
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, CommandLineRefusalTest,
    ::testing::Values(
        RefusalCase{"UnknownOption", printModeWith({"--model", "x"}),
                    "error: unknown option '--model'"},
        RefusalCase{"NotVerbose",
                    {"--print", "--output-format", "stream-json"},
                    "Error: When using --print, --output-format=stream-json requires --verbose"},
        RefusalCase{"BadSessionId", printModeWith({"--session-id", "chat-1"}),
                    "Error: Invalid session ID. Must be a valid UUID."},
        // A prompt after a list option is taken into the list, as by the real tool, and then
        // there is no prompt.
        RefusalCase{"PromptSwallowedByAList", printModeWith({"--allowedTools", "a", "Hi"}),
                    "Error: Input must be provided either through stdin or as a prompt argument "
                    "when using --print"},
        // An identifier that begins with "-" is an option of its own unless joined with "=".
        RefusalCase{"DashedResumeWithoutEquals", printModeWith({"--resume", "-x"}),
                    "error: unknown option '-x'"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

// Runs the same scenario twice, first without a prompt and then with one. The tool server is
// configured but its tool is missing from --allowedTools, so the call must come back as an error
// result while the run itself still succeeds.
TEST_F(ScriptedClaudeTest, DeniesAToolThatIsNotAllowedWithoutCallingIt) {
    script(json::parse(R"([{"call":":o zellori://home/"}])"));

    Outcome outcome = run(withToolServer(), "");     // empty input: the prompt is the argument
    ASSERT_EQ(outcome.status, 1) << outcome.errors;  // no prompt at all

    std::vector<std::string> arguments = withToolServer();
    // Ends the options, so that "-Hi" is taken as the prompt; without it, a leading dash would
    // make it an option, as in the "-x" refusal row.
    arguments.push_back("--");
    arguments.push_back("-Hi");
    outcome = run(arguments, "");

    ASSERT_EQ(outcome.status, 0) << outcome.errors;
    // The exact count also guards the index below: the tool result is the third of the four lines.
    ASSERT_EQ(outcome.lines.size(), 4u) << outcome.rawOutput;
    const json& result = outcome.lines[2]["message"]["content"][0];
    EXPECT_EQ(result["is_error"], true);
    EXPECT_EQ(result["content"][0]["text"],
              "Claude requested permissions to use mcp__zellori__zellori, but you haven't "
              "granted it yet.");
    // Being the last record, the server's end must be written after everything else, and status 0
    // means that the server was not killed by a signal.
    EXPECT_EQ(records().back()["toolServerEnded"]["status"], 0);
    std::vector<json> lines = records();
    EXPECT_NE(std::find(lines.begin(), lines.end(), json{{"prompt", "-Hi"}}), lines.end());
}

TEST_F(ScriptedClaudeTest, IgnoredTerminationLeavesThePauseToTheNextSignal) {
    script(json::parse(R"([{"ignoreTerminate":true},{"pause":true}])"));
    std::vector<std::string> arguments = withToolServer();
    arguments.insert(arguments.end(), {"--allowedTools", "mcp__zellori__zellori"});
    ChildProcess child = start(arguments);
    child.write("Hi");
    child.closeInput();
    ASSERT_TRUE(child.readLine().has_value());
    // Gives the value from the first record that has this key, or null while there is none, which
    // lets the loop below wait for a record to appear.
    auto recorded = [this](const std::string& name) {
        for (const json& line : records()) {
            if (line.contains(name)) {
                return line[name];
            }
        }
        return json();
    };
    // Waits up to 2000 × 10 ms, about 20 seconds. The pause step follows the ignoreTerminate step,
    // so once "paused" is recorded SIGTERM is already being ignored; signals sent earlier could
    // end the child too soon.
    for (int attempt = 0; attempt < 2000 && recorded("paused").is_null(); ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(recorded("paused"), true);

    ::kill(child.pid(), SIGTERM);
    ::kill(child.pid(), SIGINT);

    // SIGINT is 2, so 130 is expected. Had SIGTERM ended the child, the status would be 143
    // instead.
    EXPECT_EQ(child.wait(), 128 + SIGINT);
    EXPECT_EQ(recorded("terminated"), SIGINT);
    json server = recorded("toolServer");
    // Matching the two pids shows that the server that was ended is the one that was started; the
    // next check makes sure that it did not outlive its parent.
    EXPECT_EQ(recorded("toolServerEnded")["pid"], server["pid"]);
    EXPECT_TRUE(zellori::testing::processIsGone(server["pid"].get<pid_t>()));
}

}  // namespace
}  // namespace zellori::scripted
