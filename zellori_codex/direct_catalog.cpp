/*
 * Takes the models from Codex's cached catalog, switches off their tool features and writes the
 * result as a new file. directCatalog finds Codex's home from the given environment, has
 * cachedModels read and check the list, then edits each entry in place. The cache itself is only
 * read.
 */
#include "zellori_codex/direct_catalog.h"

#include <exception>

#include <pwd.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/atomic_file.h"
#include "common/json_text.h"
#include "zellori_codex/bridge_error.h"

namespace zellori::codex {
namespace {

using nlohmann::json;

// HOME wins even when it is set but empty; the user database is asked only when HOME is not set,
// and without an entry there the path is empty.
std::filesystem::path userHome(const Environment& environment) {
    if (auto home = lookup(environment, "HOME")) {
        return *home;
    }
    const passwd* user = ::getpwuid(::getuid());
    return user != nullptr && user->pw_dir != nullptr ? user->pw_dir : "";
}

std::filesystem::path codexHome(const Environment& environment) {
    if (auto home = lookup(environment, "CODEX_HOME")) {
        return *home;
    }
    return userHome(environment) / ".codex";
}

json cachedModels(const std::filesystem::path& cache) {
    json catalog;
    try {
        catalog = json::parse(readFile(cache));
    } catch (const std::exception&) {
        // A missing, unreadable or broken cache ends in the same error as one without usable
        // models.
        catalog = nullptr;
    }
    if (catalog.is_object()) {
        auto models = catalog.find("models");
        if (models != catalog.end() && models->is_array() && !models->empty()) {
            // One entry that is not an object rejects the whole list, because directCatalog sets
            // members on each entry.
            bool allObjects = true;
            for (const json& model : *models) {
                allObjects = allObjects && model.is_object();
            }
            if (allObjects) {
                return std::move(*models);
            }
        }
    }
    throw BridgeError(
        "Codex's model catalog is unavailable. Open Codex once while signed in, then retry "
        "Zellori.");
}

}  // namespace

std::filesystem::path directCatalog(const Environment& environment,
                                    const std::filesystem::path& runtimeDirectory) {
    json models = cachedModels(codexHome(environment) / "models_cache.json");
    for (json& model : models) {
        model["tool_mode"] = "direct";
        model["multi_agent_version"] = nullptr;
        model["apply_patch_tool_type"] = nullptr;
        model["experimental_supported_tools"] = json::array();
        model["supports_search_tool"] = false;
        model["include_skills_usage_instructions"] = false;
        model["include_plugin_usage_instructions"] = false;
        model["include_apps_usage_instructions"] = false;
    }
    std::filesystem::path catalog = runtimeDirectory / "direct-models.json";
    // Only the models list is carried over; other top-level members of the cache are dropped.
    writeFileAtomically(catalog, compactJSON(json{{"models", std::move(models)}}, Slashes::plain));
    return catalog;
}

}  // namespace zellori::codex
