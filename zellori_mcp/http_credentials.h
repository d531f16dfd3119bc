// Bearer tokens per origin from the credential file named by ZELLORI_HTTP_AUTH_FILE. The file is
// read anew for every request, so an edited file takes effect on the next one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zellori::mcp {

// The token whose credential origin equals `origin` exactly, or nothing when the variable is
// unset or no credential matches. A malformed file throws a ClientError whatever the origin, so a
// broken file fails every request; an unreadable or non-JSON file throws the reader's error. No
// error text ever quotes the file's content.
std::optional<std::string> bearerToken(std::string_view origin);

}  // namespace zellori::mcp
