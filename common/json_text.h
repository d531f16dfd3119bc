// Compact JSON text as the command-line programs write it: no white space, object keys in
// ascending byte order (nlohmann::json keeps objects in a std::map), optionally with "/" escaped.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace zellori {

enum class Slashes { escaped, plain };

std::string compactJSON(const nlohmann::json& value, Slashes slashes = Slashes::escaped);

}  // namespace zellori
