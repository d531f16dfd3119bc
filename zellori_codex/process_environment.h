// The environment as a map, as the bridge reads it once at start and hands it to its children.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace zellori::codex {

using Environment = std::map<std::string, std::string>;

// A copy of this process's environment.
Environment currentEnvironment();

// The value of `name`, or nothing when it is not set (an empty value is set).
std::optional<std::string> lookup(const Environment& environment, const std::string& name);

}  // namespace zellori::codex
