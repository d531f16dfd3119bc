// The client scripts of the build tree's client directory, run as the app runs them, with the
// scripted Claude (or the scripted Codex app-server behind the real bridge) and the real tool
// server and example site.
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "Zellori/client/tests/client_script_run.h"
#include "common/atomic_file.h"

namespace zellori::client::testing {
namespace {

using zellori::testing::builtProgram;
using zellori::testing::ChildProcess;
using zellori::testing::processIsGone;

// In the UUID form that --session-id asks for. `turn` further down copies this constant while it
// is being initialized, so this definition has to stay above it.
const std::string chatId = "0f8fad5b-d9cb-469f-a165-70867728950e";
// The settings the script passes last before the conversation: tool search off.
const std::string claudeSettings = R"({"env":{"ENABLE_TOOL_SEARCH":"false"}})";

// The content elements of all lines of `type`, in order.
std::vector<json> contentOf(const std::vector<json>& lines, const std::string& type) {
    // Elements of several lines are flattened into one list, so an index counts elements and not
    // lines. A line of the wanted type must have message.content, because operator[] on a const
    // json does not supply a missing member.
    std::vector<json> elements;
    for (const json& line : lines) {
        if (line.value("type", "") == type) {
            for (const json& element : line["message"]["content"]) {
                elements.push_back(element);
            }
        }
    }
    return elements;
}

// Items without a text add nothing and no separator is put between the others. The items must be
// objects, since value() throws on other JSON types.
std::string joinedText(const json& content) {
    std::string text;
    for (const json& item : content) {
        text += item.value("text", "");
    }
    return text;
}

// The mask drops the file type and keeps the permission, set-ID and sticky bits: a regular file's
// 0100600 becomes 0600. If stat fails, the expectation is reported and the zeroed structure gives
// mode 0.
mode_t modeOf(const std::filesystem::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// GoogleTest builds a new fixture for each test, and so a new ClientScriptRun: directory,
// environment and records are not shared between tests or between the rows of a parameterized
// suite.
class ClientScriptTest : public ::testing::Test {
protected:
    ClientScriptRun run;
};

TEST_F(ClientScriptTest, ClaudeTurnOpensTheExampleSiteThroughItsAlias) {
    ExampleSite site(run.directory.path());
    // The site's constructor has already waited for the listening message and read the port, so
    // the script gets a port that is in use by the site.
    run.useExampleSite(site);
    // The three steps should come back as three assistant elements in the same order, and the one
    // call as a single tool result among the user lines.
    run.scriptClaude(
        json::array({{{"say", "Looking."}}, {{"call", ":o example"}}, {{"say", "Done."}}}));

    ScriptOutcome outcome = run.run("run-claude.sh", {"Open the example.", "--session-id", chatId});

    ASSERT_EQ(outcome.status, 0) << outcome.errors;
    // Asserted, not just expected, because front() and back() on an empty vector are undefined.
    // Two is the least that can hold both an init line and a result line.
    ASSERT_GE(outcome.lines.size(), 2u);
    const json& init = outcome.lines.front();
    EXPECT_EQ(init["type"], "system");
    EXPECT_EQ(init["subtype"], "init");
    EXPECT_EQ(init["session_id"], chatId);
    // The one server and the one tool, nothing else.
    EXPECT_EQ(init["mcp_servers"], json::parse(R"([{"name":"zellori","status":"connected"}])"));
    EXPECT_EQ(init["tools"], json::array({"mcp__zellori__zellori"}));

    std::vector<json> assistant = contentOf(outcome.lines, "assistant");
    ASSERT_EQ(assistant.size(), 3u);
    EXPECT_EQ(assistant[0], json::parse(R"({"type":"text","text":"Looking."})"));
    EXPECT_EQ(assistant[1]["type"], "tool_use");
    EXPECT_EQ(assistant[1]["name"], "mcp__zellori__zellori");
    EXPECT_EQ(assistant[1]["input"], json::parse(R"({"keys":":o example"})"));
    EXPECT_EQ(assistant[2]["text"], "Done.");

    std::vector<json> results = contentOf(outcome.lines, "user");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]["type"], "tool_result");
    EXPECT_EQ(results[0]["is_error"], false) << results[0].dump();
    std::string page = joinedText(results[0]["content"]);
    // The call named only the alias, so finding the site's full origin here shows that the alias
    // was resolved through a catalog. The site's own log, checked below, shows that the page was
    // really requested from it.
    EXPECT_NE(page.find("+++ " + site.origin() + "/"), std::string::npos) << page;
    EXPECT_NE(page.find("# Zellori fixture"), std::string::npos) << page;
    EXPECT_TRUE(site.standardError().find("GET /") != std::string::npos) << site.standardError();

    const json& result = outcome.lines.back();
    EXPECT_EQ(result["type"], "result");
    EXPECT_EQ(result["is_error"], false);

    // The tool server wrote the page file where the app reads it.
    EXPECT_EQ(json::parse(readFile(run.pageFile))["uri"], site.origin() + "/");

    // What the tool got: the options, the prompt on standard input, the work directory, the
    // catalog; and which server it started.
    json started = run.record("started");
    std::filesystem::path mcpConfig = run.runtimeDirectory / "claude-mcp.json";
    // The whole array is compared, so an added, dropped or moved argument fails here. The empty
    // string is the value of --tools. These are nine different options; with --resume from a later
    // turn they make the ten that claude_cli_options_test.cpp counts, so a change to the script's
    // options usually touches both tests.
    EXPECT_EQ(started["arguments"], json({"--print", "--output-format", "stream-json", "--verbose",
                                          "--strict-mcp-config", "--mcp-config", mcpConfig.string(),
                                          "--tools", "", "--allowedTools", "mcp__zellori__zellori",
                                          "--settings", claudeSettings, "--session-id=" + chatId}));
    EXPECT_EQ(started["cwd"], run.workDirectory.string());
    std::filesystem::path catalog = run.runtimeDirectory / "catalog.json";
    // The fixture's environment leaves ZELLORI_CATALOG unset, so this value can only have been set
    // on the way from the script to the tool.
    EXPECT_EQ(started["environment"]["ZELLORI_CATALOG"], catalog.string());
    EXPECT_EQ(run.record("prompt"), "Open the example.");
    json server = run.record("toolServer");
    EXPECT_EQ(server["command"], (clientDirectory() / "bin" / "zellori-mcp").string());
    // Two plain strings in the braces make a JSON array of two. The braces would make an object
    // only if the elements were themselves pairs that start with a string.
    EXPECT_EQ(server["arguments"], json({"--page-file", run.pageFile.string()}));

    // The tool server was ended and waited for before the tool exited.
    json ended = run.record("toolServerEnded");
    // The equal process identifiers tie the recorded end to the server that was started, and not
    // to some other child.
    EXPECT_EQ(ended["pid"], server["pid"]);
    EXPECT_EQ(ended["status"], 0);
    EXPECT_TRUE(processIsGone(server["pid"].get<pid_t>()));

    // Private files, and nothing of the prompt left behind.
    EXPECT_EQ(modeOf(run.runtimeDirectory), 0700u);
    EXPECT_EQ(modeOf(mcpConfig), 0600u);
    EXPECT_EQ(modeOf(catalog), 0600u);
    std::vector<std::string> runtimeFiles;
    for (const auto& entry : std::filesystem::directory_iterator(run.runtimeDirectory)) {
        runtimeFiles.push_back(entry.path().filename().string());
    }
    // A directory iterator gives its entries in no particular order, so the names are sorted
    // before the exact comparison. Comparing the full list also catches a temporary file left
    // behind.
    std::sort(runtimeFiles.begin(), runtimeFiles.end());
    EXPECT_EQ(runtimeFiles, (std::vector<std::string>{"catalog.json", "claude-mcp.json"}));
}

struct SessionCase {
    // Becomes the last part of the test's name, so it must be unique in the suite and made of
    // letters and digits, without spaces or dashes. The other case tables use their names the same
    // way.
    std::string name;
    std::string prompt;
    std::vector<std::string> sessionArguments;
    // The last argument the tool gets, none when empty; and the conversation it announces.
    std::string passedArgument;
    // Empty when the turn names no conversation; the identifier is then not known in advance and
    // only its length is checked.
    std::string announced;
};

// Test names and failure messages show the row by its name.
void PrintTo(const SessionCase& row, std::ostream* out) {
    *out << row.name;
}

// ClientScriptTest already derives from ::testing::Test, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class ClaudeSessionTest : public ClientScriptTest,
                          public ::testing::WithParamInterface<SessionCase> {};

TEST_P(ClaudeSessionTest, PassesThePromptAndTheConversationThrough) {
    const SessionCase& row = GetParam();
    std::vector<std::string> arguments{row.prompt};
    arguments.insert(arguments.end(), row.sessionArguments.begin(), row.sessionArguments.end());

    ScriptOutcome outcome = run.run("run-claude.sh", arguments);

    ASSERT_EQ(outcome.status, 0) << outcome.errors;
    // Compared exactly, so expansion of $HOME or the backquotes, a changed backslash or a lost
    // final line break would fail. The last is easy to lose in a shell, where $(...) strips
    // trailing line breaks.
    EXPECT_EQ(run.record("prompt"), row.prompt);
    json passed = run.record("started")["arguments"];
    // The value of --settings comes last when no conversation is passed, and it is mapped to "" to
    // match the row. For "NoConversation" both sides are thus empty; for "LaterTurn" the last
    // argument is "--resume=conv-42" and is compared as it stands.
    EXPECT_EQ(passed.back() == claudeSettings ? "" : passed.back(), row.passedArgument);
    ASSERT_FALSE(outcome.lines.empty());
    std::string announced = outcome.lines.front().value("session_id", "");
    if (row.announced.empty()) {
        // A UUID in text form has 32 hexadecimal digits and 4 hyphens, which makes 36 characters.
        EXPECT_EQ(announced.size(), 36u) << announced;  // a fresh conversation
    } else {
        EXPECT_EQ(announced, row.announced);
    }
    // Without the example site there is no catalog of ours.
    EXPECT_FALSE(run.record("started")["environment"].contains("ZELLORI_CATALOG"));
}

// The identifier is expected joined to its option by "=". In "DashedIdentifier" this matters: as
// an argument of its own, "-r" could be read as another option, while "--resume=-r" cannot.
// "PromptLikeAnOption" checks the same danger for the prompt, which must stay text even though it
// begins with dashes.
INSTANTIATE_TEST_SUITE_P(
    Turns, ClaudeSessionTest,
    ::testing::Values(
        SessionCase{
            "FirstTurn", "Hello", {"--session-id", chatId}, "--session-id=" + chatId, chatId},
        SessionCase{"LaterTurn", "Go on", {"--resume", "conv-42"}, "--resume=conv-42", "conv-42"},
        SessionCase{"DashedIdentifier", "x", {"--resume", "-r"}, "--resume=-r", "-r"},
        SessionCase{"NoConversation", "Hi", {}, "", ""},
        SessionCase{"PromptLikeAnOption",
                    "--help -p",
                    {"--session-id", chatId},
                    "--session-id=" + chatId,
                    chatId},
        SessionCase{"PromptWithShellText",
                    "a \"b\" $HOME `id` \\n\n\tlast line\n",
                    {"--resume", "conv-1"},
                    "--resume=conv-1",
                    "conv-1"}),
    [](const ::testing::TestParamInfo<SessionCase>& info) { return info.param.name; });

struct CatalogCase {
    std::string name;
    // No value leaves the variable unset, while "0" sets it without asking for the site. The rows
    // expect the same result for both.
    std::optional<std::string> demo;
    bool withPort;
    bool userCatalog;
    // Which ZELLORI_CATALOG the tool gets: "none", "ours" or "user's".
    std::string expected;
};

// Test names and failure messages show the row by its name.
void PrintTo(const CatalogCase& row, std::ostream* out) {
    *out << row.name;
}

class ClaudeCatalogTest : public ClientScriptTest,
                          public ::testing::WithParamInterface<CatalogCase> {};

// No example site has to run for this test: the default scenario only says "Hello." and makes no
// tool call, so the port is just text that must turn up in the catalog.
TEST_P(ClaudeCatalogTest, RegistersTheExampleSiteOnlyWhenAskedAndNeverOverTheUsersCatalog) {
    const CatalogCase& row = GetParam();
    run.environment["ZELLORI_DEMO"] = row.demo;
    if (row.withPort) {
        run.environment["ZELLORI_PORT"] = "8765";
    }
    // Only the path matters here. The test does not create the file, since it checks which path is
    // passed on and not what the catalog holds.
    std::filesystem::path userCatalog = run.directory.path() / "my-services.json";
    if (row.userCatalog) {
        run.environment["ZELLORI_CATALOG"] = userCatalog.string();
    }

    ScriptOutcome outcome = run.run("run-claude.sh", {"Hi", "--session-id", chatId});

    ASSERT_EQ(outcome.status, 0) << outcome.errors;
    json environment = run.record("started")["environment"];
    std::filesystem::path ours = run.runtimeDirectory / "catalog.json";
    if (row.expected == "none") {
        EXPECT_FALSE(environment.contains("ZELLORI_CATALOG"));
        // The variable alone would not be enough: a catalog written but not announced would also
        // mean that the script registered the site unasked.
        EXPECT_FALSE(std::filesystem::exists(ours));
    } else if (row.expected == "user's") {
        EXPECT_EQ(environment["ZELLORI_CATALOG"], userCatalog.string());
        EXPECT_FALSE(std::filesystem::exists(ours));
    } else {
        EXPECT_EQ(environment["ZELLORI_CATALOG"], ours.string());
        json catalog = json::parse(readFile(ours));
        ASSERT_EQ(catalog.size(), 1u);
        EXPECT_EQ(catalog[0]["alias"], "example");
        // The address is built from ZELLORI_PORT, so the 8765 set above has to appear in it.
        EXPECT_EQ(catalog[0]["uri"], "http://127.0.0.1:8765/");
    }
}

// "Demo" is the one row that expects our catalog: it has the value "1", a port and no catalog of
// the user's. The other rows each break one of these three conditions.
INSTANTIATE_TEST_SUITE_P(
    Environments, ClaudeCatalogTest,
    ::testing::Values(CatalogCase{"NotAsked", std::nullopt, true, false, "none"},
                      CatalogCase{"DemoOff", "0", true, false, "none"},
                      CatalogCase{"DemoWithoutPort", "1", false, false, "none"},
                      CatalogCase{"Demo", "1", true, false, "ours"},
                      CatalogCase{"DemoWithUsersCatalog", "1", true, true, "user's"}),
    [](const ::testing::TestParamInfo<CatalogCase>& info) { return info.param.name; });

TEST_F(ClientScriptTest, WritesPathsWithQuotesAndControlCharactersIntoTheServerConfiguration) {
    // The name holds double quotes, a backslash, a tab and a line break, all of which must be
    // escaped inside a JSON string, and an é, which may stand there as UTF-8.
    std::filesystem::path odd = run.directory.path() / "a \"quoted\" back\\slash\tand\nline é";
    // Only the environment changes here. run.runtimeDirectory and run.pageFile still name the
    // usual places, so the checks below must build their paths from `odd`.
    run.environment["ZELLORI_RUNTIME_DIR"] = (odd / "runtime").string();
    run.environment["ZELLORI_PAGE_FILE"] = (odd / "page.json").string();
    // The page file goes directly into this directory, so it is made here, while the runtime
    // directory below it is left to the script.
    std::filesystem::create_directories(odd);
    run.scriptClaude(json::array({{{"call", ":o zellori://home/"}}}));

    ScriptOutcome outcome = run.run("run-claude.sh", {"Home", "--session-id", chatId});

    ASSERT_EQ(outcome.status, 0) << outcome.errors;
    // The path has been written into the configuration and parsed out of it again, so equality
    // shows that the escaping neither lost nor added a character.
    EXPECT_EQ(run.record("toolServer")["arguments"],
              json({"--page-file", (odd / "page.json").string()}));
    EXPECT_EQ(json::parse(readFile(odd / "page.json"))["uri"], "zellori://home/");
}

TEST_F(ClientScriptTest, StopSignalReachesClaudeWhichEndsItsToolServer) {
    // The pause keeps the turn open after its text, so that the signal arrives while both the tool
    // and its server are running.
    run.scriptClaude(json::array({{{"say", "Working."}}, {{"pause", true}}}));
    // Started directly, because run.run() returns only after the script has ended and would leave
    // no moment to send the signal.
    ChildProcess script(run.command("run-claude.sh", {"Wait", "--session-id", chatId}),
                        run.options());
    // Should the signal miss the tool (a script that does not exec it), the paused tool and
    // its server must not outlive the test, nor keep the script's output open.
    struct LeftoverStopper {
        // Declared after `script`, so it is destroyed first, also when an ASSERT leaves the test
        // early. The leftovers are then killed before the destructor of `script` runs.
        const ClientScriptRun& run;
        ~LeftoverStopper() {
            for (const json& process : {run.record("started"), run.record("toolServer")}) {
                // record() gives null when the tool or its server did not get as far as starting,
                // so the type is checked before the process identifier is read.
                if (process.is_object() && !processIsGone(process["pid"].get<pid_t>())) {
                    ::kill(process["pid"].get<pid_t>(), SIGKILL);
                }
            }
        }
    } stopper{run};
    script.closeInput();
    ASSERT_TRUE(script.readLine().has_value());  // init
    ASSERT_TRUE(script.readLine().has_value());  // the text
    // Up to 2000 waits of 10 ms, so about 20 seconds at the least before giving up; the loop ends
    // as soon as the record appears. Signalling earlier could hit the tool before it has reached
    // the pause.
    for (int attempt = 0; attempt < 2000 && run.record("paused").is_null(); ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(run.record("paused"), true);
    json server = run.record("toolServer");
    ASSERT_TRUE(server.is_object());

    // The app signals the process it started: the tool itself, since the script execs it.
    ::kill(script.pid(), SIGTERM);

    // SIGTERM is 15, so the expected status is 143, the number shells use for a process ended by
    // that signal.
    EXPECT_EQ(script.wait(), 128 + SIGTERM);
    // This record comes from the tool, so it shows that the signal reached the tool and not merely
    // a shell in front of it.
    EXPECT_EQ(run.record("terminated"), SIGTERM);
    EXPECT_EQ(run.record("toolServerEnded")["pid"], server["pid"]);
    EXPECT_TRUE(processIsGone(server["pid"].get<pid_t>()));
}

struct RefusalCase {
    std::string name;
    std::string script;
    std::vector<std::string> arguments;
    // Laid over the fixture's environment. No value removes a variable and "" sets it to nothing;
    // the "NoRuntimeDirectory" row expects an empty value to be reported as not set.
    std::map<std::string, std::optional<std::string>> environment;
    // Without the script's name and the line break, which the test adds: "run-claude.sh: --resume
    // needs a conversation identifier\n".
    std::string error;
};

// Test names and failure messages show the row by its name.
void PrintTo(const RefusalCase& row, std::ostream* out) {
    *out << row.name;
}

class ClientRefusalTest : public ClientScriptTest,
                          public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ClientRefusalTest, SaysWhatIsMissingAndStartsNothing) {
    const RefusalCase& row = GetParam();
    for (const auto& [name, value] : row.environment) {
        run.environment[name] = value;
    }

    ScriptOutcome outcome = run.run(row.script, row.arguments);

    EXPECT_EQ(outcome.status, 1);
    // An exact comparison, so a further message from the shell or from a command in the script
    // would fail the test as well.
    EXPECT_EQ(outcome.errors, row.script + ": " + row.error + "\n");
    EXPECT_TRUE(outcome.lines.empty());
    EXPECT_TRUE(run.records().empty());
}

// Valid arguments, so that in the rows which use them the refusal can come only from the changed
// environment.
const std::vector<std::string> turn{"Hi", "--session-id", chatId};

// "PortWithAPath" also sets ZELLORI_DEMO, since the port matters only when the site is asked for;
// "80/evil" would otherwise add a path to the address in the catalog. "NoCodex" clears CODEX
// itself because the fixture's environment does not mention that variable.
INSTANTIATE_TEST_SUITE_P(
    Problems, ClientRefusalTest,
    ::testing::Values(RefusalCase{"NoClaude",
                                  "run-claude.sh",
                                  turn,
                                  {{"CLAUDE", std::nullopt}},
                                  "CLAUDE is not set; this script is run by the Zellori app."},
                      RefusalCase{"ClaudeNotAProgram",
                                  "run-claude.sh",
                                  turn,
                                  {{"CLAUDE", "/nonexistent/claude"}},
                                  "CLAUDE is not a program that can be run: /nonexistent/claude"},
                      RefusalCase{
                          "NoRuntimeDirectory",
                          "run-claude.sh",
                          turn,
                          {{"ZELLORI_RUNTIME_DIR", ""}},
                          "ZELLORI_RUNTIME_DIR is not set; this script is run by the Zellori app."},
                      RefusalCase{"NoPrompt",
                                  "run-claude.sh",
                                  {},
                                  {},
                                  "usage: run-claude.sh PROMPT [--resume ID | --session-id UUID]"},
                      RefusalCase{"OtherOption",
                                  "run-claude.sh",
                                  {"Hi", "--model", "opus"},
                                  {},
                                  "usage: run-claude.sh PROMPT [--resume ID | --session-id UUID]"},
                      RefusalCase{"EmptyConversation",
                                  "run-claude.sh",
                                  {"Hi", "--resume", ""},
                                  {},
                                  "--resume needs a conversation identifier"},
                      RefusalCase{"PortWithAPath",
                                  "run-claude.sh",
                                  turn,
                                  {{"ZELLORI_DEMO", "1"}, {"ZELLORI_PORT", "80/evil"}},
                                  "ZELLORI_PORT is not a port number: 80/evil"},
                      RefusalCase{"NoCodex",
                                  "run-codex.sh",
                                  {"Hi"},
                                  {{"CODEX", std::nullopt}},
                                  "CODEX is not set; this script is run by the Zellori app."}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

// The Codex script: the real bridge from the client directory, told where the client
// directory's tool server is, behind a wrapper that notes what the app-server was given.
TEST_F(ClientScriptTest, CodexTurnRunsTheBridgeWithTheClientDirectoryToolServer) {
    ExampleSite site(run.directory.path());
    run.useExampleSite(site);
    std::filesystem::path codexHome = run.directory.path() / "codex-home";
    std::filesystem::create_directories(codexHome);
    writeFileAtomically(codexHome / "models_cache.json",
                        R"({"models":[{"slug":"gpt-test","tool_mode":"freeform"}]})");
    std::filesystem::path seen = run.directory.path() / "codex-environment";
    std::filesystem::path wrapper = run.directory.path() / "codex";
    // printf repeats its format for each argument and so writes one line per variable. exec then
    // puts the scripted app-server in the place of the shell, with the same standard streams and
    // arguments. Mode 0700 makes the wrapper runnable, and the single quotes mean that neither
    // path may contain one.
    writeFileAtomically(wrapper,
                        "#!/bin/bash\nprintf '%s\\n' \"$ZELLORI_MCP\" \"$ZELLORI_CATALOG\" >'" +
                            seen.string() + "'\nexec '" + builtProgram("scripted-codex").string() +
                            "' \"$@\"\n",
                        0700);
    std::filesystem::path scenario = run.directory.path() / "codex-scenario.json";
    // The id is what links this request to its answer: the scenario's "receiveResponse" step waits
    // for the same 7.
    json toolCall = {{"id", 7},
                     {"method", "item/tool/call"},
                     {"params",
                      {{"threadId", "thread-1"},
                       {"turnId", "turn-1"},
                       {"callId", "call-7"},
                       {"tool", "zellori"},
                       {"arguments", {{"keys", ":o example"}}}}}};
    // The steps are in the order of the conversation: the handshake and the configuration, then
    // the thread, then the turn. The tool call is sent only once the turn has been started, and
    // turn/completed only after call 7 has been answered. "initialized" has no result because it
    // is a notification.
    json steps = json::array({
        {{"receive", "initialize"}, {"result", {{"userAgent", "scripted"}}}},
        {{"receive", "initialized"}},
        {{"receive", "config/read"}, {"result", {{"config", json::object()}}}},
        {{"receive", "thread/start"}, {"result", {{"thread", {{"id", "thread-1"}}}}}},
        {{"receive", "turn/start"}, {"result", {{"turn", {{"id", "turn-1"}}}}}},
        {{"send", toolCall}},
        {{"receive", "thread/inject_items"}, {"result", json::object()}},
        {{"receiveResponse", 7}},
        {{"send",
          {{"method", "turn/completed"},
           {"params", {{"threadId", "thread-1"}, {"turn", {{"status", "completed"}}}}}}}},
    });
    writeFileAtomically(scenario, json({{"steps", steps}}).dump());
    run.environment["CODEX"] = wrapper.string();
    run.environment["CODEX_HOME"] = codexHome.string();
    run.environment["ZELLORI_SCRIPTED_CODEX_SCENARIO"] = scenario.string();
    run.environment["ZELLORI_SCRIPTED_CODEX_RECORD"] =
        (run.directory.path() / "codex.jsonl").string();

    ScriptOutcome outcome = run.run("run-codex.sh", {"Open the example."});

    ASSERT_EQ(outcome.status, 0) << outcome.errors;
    std::filesystem::path catalog = run.runtimeDirectory / "catalog.json";
    // The fixture leaves both variables unset, so the two lines show what was set between the
    // script and the app-server: first the tool server, then the catalog.
    EXPECT_EQ(readFile(seen), (clientDirectory() / "bin" / "zellori-mcp").string() + "\n" +
                                  catalog.string() + "\n");
    // The bridge's lines pass through unchanged, and the call reached the example site through
    // the catalog the script wrote.
    ASSERT_EQ(outcome.lines.size(), 4u) << outcome.errors;
    EXPECT_EQ(outcome.lines[0], json::parse(R"({"type":"thread.started","thread_id":"thread-1"})"));
    EXPECT_EQ(outcome.lines[1]["item"]["arguments"], json::parse(R"({"keys":":o example"})"));
    EXPECT_EQ(outcome.lines[2]["type"], "item.completed");
    EXPECT_EQ(outcome.lines[3], json::parse(R"({"type":"turn.completed"})"));
    EXPECT_EQ(json::parse(readFile(run.pageFile))["uri"], site.origin() + "/");
    EXPECT_NE(site.standardError().find("GET /"), std::string::npos);
}

}  // namespace
}  // namespace zellori::client::testing
