// One bounded HTTP exchange per call: 15-second timeouts, a 12 MiB cap on request and response
// bodies, no redirects, cookies or cache, and a bearer token per origin from the credential file
// named by ZELLORI_HTTP_AUTH_FILE (read anew for every request).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "zellori_mcp/origin_policy.h"

namespace zellori::mcp {

struct HTTPResponse {
    long status = 0;
    std::string body;
};

class HTTPClient {
public:
    static constexpr size_t maxBody = 12582912;

    // Sends `method` to the address with the header Accept: application/vnd.zellori+json and, when
    // a body is given, Content-Type: application/json. Returns any status the server answered
    // (a 3xx answer is returned, not followed). Throws ClientError for the client's own rules and
    // std::runtime_error with the transport's or file system's text for everything else.
    HTTPResponse request(const Address& address, std::string_view method,
                         const std::optional<std::string>& body = std::nullopt) const;
};

}  // namespace zellori::mcp
