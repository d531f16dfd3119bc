// The app-server's command line: overrides in key order, file merge, disabled features.
#include "zellori_codex/codex_configuration.h"

#include <gtest/gtest.h>

#include "common/atomic_file.h"
#include "testing/temporary_directory.h"
#include "zellori_codex/bridge_error.h"

namespace zellori::codex {
namespace {

using zellori::testing::TemporaryDirectory;

// Flags and feature names alternate, so the 23 features take 46 entries. The order counts, because
// the tests compare whole argument vectors element by element.
const std::vector<std::string> disabledPairs = {
    "--disable", "shell_tool",
    "--disable", "unified_exec",
    "--disable", "view_image",
    "--disable", "image_generation",
    "--disable", "multi_agent",
    "--disable", "apps",
    "--disable", "plugins",
    "--disable", "multi_agent_v2",
    "--disable", "default_mode_request_user_input",
    "--disable", "chronicle",
    "--disable", "hooks",
    "--disable", "memories",
    "--disable", "browser_use",
    "--disable", "computer_use",
    "--disable", "in_app_browser",
    "--disable", "sleep_tool",
    "--disable", "tool_suggest",
    "--disable", "skill_search",
    "--disable", "goals",
    "--disable", "code_mode",
    "--disable", "code_mode_only",
    "--disable", "executor_capability_discovery",
    "--disable", "executor_capability_discovery_v2",
};

// Takes the list by value so the expected leading arguments can be extended in place and returned.
// The disabled features go last, after the -c overrides.
std::vector<std::string> withDisabled(std::vector<std::string> arguments) {
    arguments.insert(arguments.end(), disabledPairs.begin(), disabledPairs.end());
    return arguments;
}

TEST(CodexConfigurationTest, DefaultsComeInKeyOrderThenTheDisabledFeatures) {
    // The empty second argument means no configuration file, which leaves just the built-in
    // defaults.
    auto arguments = appServerArguments(configurationOverrides("/run/direct-models.json", {}));
    // Each override is a -c flag followed by key=value, with the value written as JSON. Strings
    // therefore keep their quotes inside the argument, while 0 and false stand bare.
    EXPECT_EQ(
        arguments,
        withDisabled(
            {"app-server", "--stdio", "-c", "model_catalog_json=\"/run/direct-models.json\"", "-c",
             "project_doc_max_bytes=0", "-c", "tools.experimental_request_user_input.enabled=false",
             "-c", "tools.update_plan.enabled=false", "-c", "web_search=\"disabled\""}));
    // Pins the length of the expected list itself, so adding or dropping a feature means changing
    // this number by two.
    EXPECT_EQ(disabledPairs.size(), 46u);
}

TEST(CodexConfigurationTest, AFileMergesOverTheDefaults) {
    TemporaryDirectory directory;
    std::filesystem::path file = directory.path() / "config.json";
    // The file's web_search replaces the default "disabled" with "live", and the new key a.b sorts
    // ahead of the defaults. The dotted key stays one key, its object is written compactly with a
    // before z, and the null member is kept instead of removing anything.
    writeFileAtomically(file, R"({"web_search":"live","a.b":{"z":[1,"x/y"],"a":null}})");
    auto arguments = appServerArguments(configurationOverrides("c.json", file));
    EXPECT_EQ(arguments,
              withDisabled({"app-server", "--stdio", "-c", R"(a.b={"a":null,"z":[1,"x/y"]})", "-c",
                            "model_catalog_json=\"c.json\"", "-c", "project_doc_max_bytes=0", "-c",
                            "tools.experimental_request_user_input.enabled=false", "-c",
                            "tools.update_plan.enabled=false", "-c", "web_search=\"live\""}));
}

TEST(CodexConfigurationTest, AFileThatIsNoObjectOrNoJSONFails) {
    TemporaryDirectory directory;
    std::filesystem::path file = directory.path() / "config.json";
    // These are all valid JSON, so parsing succeeds and it is the check for a top-level object
    // that must refuse them.
    for (const char* text : {"[1]", "\"x\"", "null"}) {
        writeFileAtomically(file, text);
        try {
            configurationOverrides("c.json", file);
            ADD_FAILURE() << "accepted " << text;
        } catch (const BridgeError& error) {
            EXPECT_EQ(error.description(), "Invalid test configuration.");
        }
    }
    writeFileAtomically(file, "{");
    // Malformed text surfaces as the JSON library's own exception, not as a BridgeError.
    EXPECT_THROW(configurationOverrides("c.json", file), nlohmann::json::parse_error);
    // A named file that does not exist is an error too. It does not fall back to the defaults as
    // an absent argument does.
    EXPECT_THROW(configurationOverrides("c.json", directory.path() / "missing.json"),
                 std::system_error);
}

}  // namespace
}  // namespace zellori::codex
