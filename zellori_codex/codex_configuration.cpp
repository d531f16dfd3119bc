/*
 * Builds the app-server's command line in two steps: configurationOverrides gathers settings in a
 * map, and appServerArguments turns that map into arguments and appends a fixed list of features
 * to disable. A configuration file can change or add settings, but the --disable list stays the
 * same.
 */
#include "zellori_codex/codex_configuration.h"

#include "common/atomic_file.h"
#include "common/json_text.h"
#include "zellori_codex/bridge_error.h"

namespace zellori::codex {

ConfigurationOverrides configurationOverrides(
    const std::filesystem::path& catalog,
    const std::optional<std::filesystem::path>& configurationFile) {
    ConfigurationOverrides overrides{
        {"model_catalog_json", catalog.string()},
        {"web_search", "disabled"},
        {"tools.experimental_request_user_input.enabled", false},
        {"tools.update_plan.enabled", false},
        {"project_doc_max_bytes", 0},
    };
    if (configurationFile) {
        // A file that cannot be parsed throws the JSON library's error here; valid JSON that is
        // not an object gets the bridge's own.
        nlohmann::json file = nlohmann::json::parse(readFile(*configurationFile));
        if (!file.is_object()) {
            throw BridgeError("Invalid test configuration.");
        }
        // Replaces whole values by key: nested objects are not merged, and the file can replace
        // even the catalog path.
        for (auto& [key, value] : file.items()) {
            overrides[key] = value;
        }
    }
    return overrides;
}

std::vector<std::string> appServerArguments(const ConfigurationOverrides& overrides) {
    static const char* const disabledFeatures[] = {
        "shell_tool",
        "unified_exec",
        "view_image",
        "image_generation",
        "multi_agent",
        "apps",
        "plugins",
        "multi_agent_v2",
        "default_mode_request_user_input",
        "chronicle",
        "hooks",
        "memories",
        "browser_use",
        "computer_use",
        "in_app_browser",
        "sleep_tool",
        "tool_suggest",
        "skill_search",
        "goals",
        "code_mode",
        "code_mode_only",
        "executor_capability_discovery",
        "executor_capability_discovery_v2",
    };
    std::vector<std::string> arguments{"app-server", "--stdio"};
    for (const auto& [key, value] : overrides) {
        arguments.push_back("-c");
        // JSON keeps the type visible: the string setting becomes web_search="disabled" with its
        // quotes, while a flag becomes tools.update_plan.enabled=false.
        arguments.push_back(key + "=" + compactJSON(value, Slashes::plain));
    }
    for (const char* feature : disabledFeatures) {
        arguments.push_back("--disable");
        arguments.push_back(feature);
    }
    return arguments;
}

}  // namespace zellori::codex
