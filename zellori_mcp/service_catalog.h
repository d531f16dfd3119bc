// The registered services (the catalog file named by ZELLORI_CATALOG), the built-in home page
// that lists and searches them, and the short aliases that open them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zellori_mcp/page.h"

namespace zellori::mcp {

inline constexpr char homeOrigin[] = "zellori://home";

// The catalog entries, read and checked anew on every call; empty without a catalog.
std::vector<nlohmann::json> catalogServices();

// The entry's alias (its `alias`, else its `name`) lowercased, when it is a valid alias.
std::optional<std::string> serviceAlias(const nlohmann::json& entry);

// The home page for a home URI ("zellori://home/" with at most a `q` query item).
Page catalogPage(const std::string& uri);

// The URI that opening `uri` means: unchanged when it has a scheme, else an alias with an
// optional path, query or fragment resolved against the service's address.
std::string resolveAlias(const std::string& uri);

}  // namespace zellori::mcp
