// The Claude client script with the pinned real Claude command-line tool and the real tool
// server, against a scripted Messages API on loopback: every request offers the model the one
// zellori tool and nothing else, whatever the user's settings say about tool search.
#include <gtest/gtest.h>

#include "Zellori/client/tests/client_script_run.h"
#include "common/atomic_file.h"
#include "testing/scripted_messages_api.h"

namespace zellori::client::testing {
namespace {

using zellori::testing::ScriptedMessagesAPI;

struct ToolOfferCase {
    std::string name;
    // ENABLE_TOOL_SEARCH in the tool's environment, and the user's settings file, when set.
    std::optional<std::string> toolSearchVariable;
    std::optional<std::string> userSettings;
};

void PrintTo(const ToolOfferCase& row, std::ostream* out) {
    *out << row.name;
}

std::vector<std::string> toolNames(const json& request) {
    std::vector<std::string> names;
    for (const json& tool : request.value("tools", json::array())) {
        names.push_back(tool.value("name", ""));
    }
    return names;
}

class ClaudeToolOfferTest : public ::testing::TestWithParam<ToolOfferCase> {};

TEST_P(ClaudeToolOfferTest, EveryRequestOffersOnlyTheZelloriTool) {
    const ToolOfferCase& row = GetParam();
    ASSERT_TRUE(std::filesystem::exists(ZELLORI_CLAUDE_CLI))
        << "The Claude command-line tool is not installed; run scripts/setup.sh";
    // A tool use first, so that the request after the tool's answer is checked too.
    ScriptedMessagesAPI api({
        json::array({{{"type", "tool_use"},
                      {"name", "mcp__zellori__zellori"},
                      {"input", {{"keys", ":o zellori://home/"}}}}}),
        json::array({{{"type", "text"}, {"text", "Done."}}}),
    });

    ClientScriptRun run;
    // A private home, so that the tool reads no settings of the machine's user and writes its
    // conversation there; and no traffic but the scripted API's.
    std::filesystem::path home = run.directory.path() / "home";
    std::filesystem::create_directories(home / ".claude");
    if (row.userSettings) {
        writeFileAtomically(home / ".claude" / "settings.json", *row.userSettings);
    }
    std::map<std::string, std::optional<std::string>> claudeEnvironment = {
        {"CLAUDE", ZELLORI_CLAUDE_CLI},
        {"HOME", home.string()},
        {"CLAUDE_CONFIG_DIR", std::nullopt},
        {"ANTHROPIC_BASE_URL", api.origin()},
        {"ANTHROPIC_API_KEY", "zellori-test-key"},
        {"ANTHROPIC_AUTH_TOKEN", std::nullopt},
        {"ANTHROPIC_MODEL", std::nullopt},
        {"CLAUDE_CODE_USE_BEDROCK", std::nullopt},
        {"CLAUDE_CODE_USE_VERTEX", std::nullopt},
        {"HTTP_PROXY", std::nullopt},
        {"HTTPS_PROXY", std::nullopt},
        {"http_proxy", std::nullopt},
        {"https_proxy", std::nullopt},
        {"DISABLE_AUTOUPDATER", "1"},
        {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
        {"ENABLE_TOOL_SEARCH", row.toolSearchVariable},
    };
    for (const auto& [name, value] : claudeEnvironment) {
        run.environment[name] = value;
    }

    ScriptOutcome outcome = run.run("run-claude.sh", {"Look around."});

    ASSERT_EQ(outcome.status, 0) << outcome.errors;
    std::vector<json> requests = api.messageRequests();
    ASSERT_GE(requests.size(), 2u) << outcome.errors;
    for (size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(toolNames(requests[i]), std::vector<std::string>{"mcp__zellori__zellori"})
            << "request " << i;
    }
    // The tool really ran: the page went back to the model, and the turn ended well.
    std::string toolResults;
    for (const json& line : outcome.lines) {
        if (line.value("type", "") == "user") {
            toolResults += line["message"]["content"].dump();
        }
    }
    EXPECT_NE(toolResults.find("+++ zellori://home/"), std::string::npos) << toolResults;
    ASSERT_FALSE(outcome.lines.empty());
    EXPECT_EQ(outcome.lines.back().value("type", ""), "result");
    EXPECT_EQ(outcome.lines.back().value("is_error", true), false) << outcome.lines.back().dump();
}

INSTANTIATE_TEST_SUITE_P(
    Settings, ClaudeToolOfferTest,
    ::testing::Values(ToolOfferCase{"Defaults", std::nullopt, std::nullopt},
                      ToolOfferCase{"ToolSearchInTheEnvironment", "true", std::nullopt},
                      ToolOfferCase{"ToolSearchForcedByTheUsersSettings", std::nullopt,
                                    R"({"env":{"ENABLE_TOOL_SEARCH":"force"}})"}),
    [](const ::testing::TestParamInfo<ToolOfferCase>& info) { return info.param.name; });

}  // namespace
}  // namespace zellori::client::testing
