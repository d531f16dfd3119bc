// Every way the bridge refuses or loses a turn ends in one "turn.failed" line, the same text on
// standard error and status 1.
#include "common/atomic_file.h"
#include "zellori_codex/tests/bridge_fixture.h"

namespace zellori::codex::testing {
namespace {

struct FailureCase {
    std::string name;
    std::map<std::string, std::optional<std::string>> environment;
    json scenario;
    std::string failure;  // exact text, or its start when `prefixOnly`
    bool prefixOnly = false;
    // A row that leaves this out runs with one valid prompt. A row that ends in `{}` passes an
    // empty list instead, which is how "no prompt" starts the bridge without an argument.
    std::vector<std::string> arguments = {"Open the home page."};
};

// Expected when CODEX_HOME points to a folder without models_cache.json, as the "no model cache"
// row arranges.
const std::string catalogUnavailable =
    "Codex's model catalog is unavailable. Open Codex once while signed in, then retry Zellori.";
// Shared by the four rows that take away one of CODEX, ZELLORI_MCP, ZELLORI_WORK_DIR and
// ZELLORI_RUNTIME_DIR; the text is the same whichever is absent.
const std::string runtimePaths = "Zellori's launcher did not provide its runtime paths.";

// Runs the bridge once per row, changing the command line, the environment or the scenario, and
// holds the outcome to the same checks: status 1, a final "turn.failed" line and the same text on
// standard error.
TEST_F(BridgeTest, FailuresOfTheEnvironmentTheHelpersAndTheConversation) {
    std::filesystem::path emptyHome = directory.path() / "empty-codex-home";
    std::filesystem::create_directories(emptyHome);
    std::filesystem::path notAnObject = directory.path() / "array.json";
    // This is valid JSON, so the row tests the check for an object and not a parse error.
    writeFileAtomically(notAnObject, "[1,2]");
    // Brings the bridge into a running turn, so that the rows built on it fail while it is waiting
    // for the turn's messages.
    json started = steps({handshake(), turnStartAnswered()});
    // Reads the initialize request, so the bridge sees the end of its output, not a closed input.
    std::filesystem::path closingToolServer = directory.path() / "closing-tool-server";
    // Mode 0700 makes the script executable, which it must be to take the place of the tool
    // server.
    writeFileAtomically(closingToolServer, "#!/bin/sh\nread request\n", 0700);

    // Rows with an empty scenario expect the failure without any app-server step. The "oversized
    // line" row writes 33 pieces of 1048576 bytes with no newline, 34603008 bytes in all, which
    // passes the limit of 33554432. The "not an object" row puts two blank lines before `[1]`: the
    // blank lines are skipped and the array is what gets refused.
    const FailureCase cases[] = {
        {"no prompt", {}, json::array(), "Usage: zellori-codex PROMPT", false, {}},
        {"two prompts", {}, json::array(), "Usage: zellori-codex PROMPT", false, {"a", "b"}},
        {"no CODEX", {{"CODEX", std::nullopt}}, json::array(), runtimePaths},
        {"no ZELLORI_MCP", {{"ZELLORI_MCP", std::nullopt}}, json::array(), runtimePaths},
        {"no work folder", {{"ZELLORI_WORK_DIR", std::nullopt}}, json::array(), runtimePaths},
        {"no runtime folder", {{"ZELLORI_RUNTIME_DIR", std::nullopt}}, json::array(), runtimePaths},
        {"no model cache", {{"CODEX_HOME", emptyHome.string()}}, json::array(), catalogUnavailable},
        {"configuration not an object",
         {{"ZELLORI_CODEX_CONFIG_JSON", notAnObject.string()}},
         json::array(),
         "Invalid test configuration."},
        {"configuration missing",
         {{"ZELLORI_CODEX_CONFIG_JSON", (directory.path() / "none.json").string()}},
         json::array(),
         "open " + (directory.path() / "none.json").string(),
         true},
        {"tool server missing",
         {{"ZELLORI_MCP", (directory.path() / "no-mcp").string()}},
         json::array(),
         "Could not start " + (directory.path() / "no-mcp").string(),
         true},
        {"tool server ends after the first request",
         {{"ZELLORI_MCP", closingToolServer.string()}},
         json::array(),
         "closing-tool-server closed its connection."},
        {"no thread identifier",
         {},
         handshake({{"thread", {{"name", "x"}}}}),
         "Codex did not return a conversation ID."},
        {"thread refused",
         {},
         steps({json::array({{{"receive", "initialize"}, {"result", json::object()}},
                             {{"receive", "initialized"}},
                             {{"receive", "config/read"}, {"result", json::object()}},
                             {{"receive", "thread/start"},
                              {"error", {{"code", -32000}, {"message", "Model unavailable"}}}}})}),
         "thread/start: Model unavailable"},
        {"app-server closes its output",
         {},
         json::array({{{"receive", "initialize"}}, {{"closeOutput", true}}}),
         "scripted-codex closed its connection."},
        {"app-server breaks its scenario",
         {},
         json::array({{{"receive", "bogus/method"}}}),
         "scripted-codex closed its connection."},
        {"oversized line",
         {},
         steps({started, json::array({{{"write", std::string(1024 * 1024, 'x')}, {"count", 33}}})}),
         "A helper response exceeded 32 MiB."},
        {"not an object",
         {},
         steps({started, json::array({{{"write", "\n\n[1]\n"}}})}),
         "A helper returned a malformed JSON-RPC message."},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(recordFile);
        // Without this copy a row's changes would leak into the next ones: once "no CODEX" had
        // run, later rows would report missing runtime paths too.
        auto saved = environment;
        for (const auto& [name, value] : c.environment) {
            environment[name] = value;
        }
        scriptCodex(c.scenario);
        BridgeOutcome outcome = runBridge(c.arguments);
        environment = saved;

        EXPECT_EQ(outcome.status, 1);
        // Calling back() on an empty vector is undefined, so this check must be fatal. It ends the
        // whole test, and the remaining rows are not run.
        ASSERT_FALSE(outcome.lines.empty());
        const json& last = outcome.lines.back();
        EXPECT_EQ(last["type"], "turn.failed");
        std::string text = last["error"]["message"];
        // With `prefixOnly` whatever follows the expected start is left unchecked.
        if (c.prefixOnly) {
            EXPECT_TRUE(text.starts_with(c.failure)) << text;
        } else {
            EXPECT_EQ(text, c.failure);
            // Compares the bytes of the line as well as its content. The JSON library writes
            // object keys in sorted order, so "error" comes before "type".
            EXPECT_EQ(outcome.rawLines.back(),
                      json({{"error", {{"message", c.failure}}}, {"type", "turn.failed"}}).dump());
        }
        // Other output may come earlier on standard error, but the failure text must be the last
        // thing there.
        EXPECT_TRUE(outcome.errors.ends_with(text + "\n")) << outcome.errors;
    }
}

TEST_F(BridgeTest, TheAppServersErrorOutputReachesTheBridgesOwn) {
    scriptCodex(json::array({{{"receive", "bogus/method"}}}));
    BridgeOutcome outcome = runBridge();
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.errors.find("scripted-codex: expected bogus/method but received"),
              std::string::npos)
        << outcome.errors;
}

// An empty value counts as a bad effort, not as an absent one, and "High" shows that case matters,
// since "high" is accepted elsewhere.
TEST_F(BridgeTest, ABadReasoningEffortFailsAfterTheThreadExistsAndBeforeTheTurn) {
    for (const char* effort : {"extreme", "", "High"}) {
        std::filesystem::remove(recordFile);
        environment["ZELLORI_CODEX_REASONING_EFFORT"] = effort;
        scriptCodex(handshake());
        BridgeOutcome outcome = runBridge();
        EXPECT_EQ(outcome.status, 1) << effort;
        // Comparing the whole list shows that the thread was announced first and that nothing else
        // was printed.
        EXPECT_EQ(outcome.lines,
                  (std::vector<json>{{{"type", "thread.started"}, {"thread_id", "thread-1"}},
                                     {{"type", "turn.failed"},
                                      {"error", {{"message", "Invalid reasoning effort"}}}}}))
            << effort;
        EXPECT_TRUE(receivedWith("turn/start").empty()) << effort;
    }
}

}  // namespace
}  // namespace zellori::codex::testing
