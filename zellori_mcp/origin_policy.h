// Which URIs the tool server may reach: HTTPS, or plain HTTP to an explicit loopback address,
// never with credentials or a fragment, and optionally only within one origin.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zellori::mcp {

struct Address {
    std::string url;     // the URI text, checked, as handed to the HTTP client
    std::string origin;  // "scheme://host[:port]", scheme and host lowercase
};

struct OriginPolicy {
    // Returns the address of `uri`, or throws a ClientError with the policy's message.
    static Address check(std::string_view uri,
                         const std::optional<std::string>& sameOrigin = std::nullopt);
};

}  // namespace zellori::mcp
