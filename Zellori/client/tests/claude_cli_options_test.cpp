// The Claude client script against the real Claude command-line tool's interface: every option
// the script passes must be one the pinned tool lists in its help (which needs no network).
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "Zellori/client/tests/client_script_run.h"

namespace zellori::client::testing {
namespace {

using zellori::testing::ChildProcess;

std::string claudeHelp(const std::filesystem::path& home) {
    // A private home, so that the tool reads and writes no settings of the machine's user.
    ChildProcess claude({ZELLORI_CLAUDE_CLI, "--help"},
                        {{{"HOME", home.string()}, {"CLAUDE_CONFIG_DIR", std::nullopt}}, home});
    claude.closeInput();
    std::string help = claude.readRemainingOutput();
    EXPECT_EQ(claude.wait(), 0) << claude.standardError();
    return help;
}

TEST(ClaudeCommandLineInterface, ListsEveryOptionTheClientScriptPasses) {
    ASSERT_TRUE(std::filesystem::exists(ZELLORI_CLAUDE_CLI))
        << "The Claude command-line tool is not installed; run scripts/setup.sh";

    // The options the script really passes, for a first and for a later turn.
    std::set<std::string> options;
    for (const std::vector<std::string>& session :
         {std::vector<std::string>{"--session-id", "0f8fad5b-d9cb-469f-a165-70867728950e"},
          std::vector<std::string>{"--resume", "conv-1"}}) {
        ClientScriptRun run;
        std::vector<std::string> arguments{"Hi"};
        arguments.insert(arguments.end(), session.begin(), session.end());
        ScriptOutcome outcome = run.run("run-claude.sh", arguments);
        ASSERT_EQ(outcome.status, 0) << outcome.errors;
        json started = run.record("started");
        for (const json& argument : started["arguments"]) {
            std::string text = argument.get<std::string>();
            if (text.starts_with("-")) {
                options.insert(text.substr(0, text.find('=')));
            }
        }
    }
    ASSERT_EQ(options.size(), 10u);

    zellori::testing::TemporaryDirectory home;
    std::string help = claudeHelp(home.path());
    ASSERT_NE(help.find("--print"), std::string::npos) << help;
    for (const std::string& option : options) {
        std::regex listed("(^|[\\s,])" + option + "([\\s,]|$)");
        EXPECT_TRUE(std::regex_search(help, listed)) << option << " is not an option of Claude";
    }
}

}  // namespace
}  // namespace zellori::client::testing
