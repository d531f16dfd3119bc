// The command line of the Codex app-server: configuration overrides that leave the model no
// tool but the bridge's, and every Codex feature that would add one turned off.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zellori::codex {

using ConfigurationOverrides = std::map<std::string, nlohmann::json>;

// The default overrides with `catalog` as the model catalog, merged with the object in
// `configurationFile` when one is given (its members win).
ConfigurationOverrides configurationOverrides(
    const std::filesystem::path& catalog,
    const std::optional<std::filesystem::path>& configurationFile);

// "app-server", "--stdio", a "-c" KEY=JSON pair per override in key order, then the
// "--disable" pairs.
std::vector<std::string> appServerArguments(const ConfigurationOverrides& overrides);

}  // namespace zellori::codex
