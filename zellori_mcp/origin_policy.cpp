/*
 * Reduces a URI to a lowercase origin and throws a ClientError for whatever the policy refuses.
 * The checks run in order: URI shape, port, scheme, then the optional comparison with an origin
 * the caller already holds. That comparison is by text, so the caller's origin must have the form
 * built here.
 */
#include "zellori_mcp/origin_policy.h"

#include <algorithm>
#include <cctype>

#include "zellori_mcp/client_error.h"
#include "zellori_mcp/uri_components.h"

namespace zellori::mcp {
namespace {

std::string lowercase(std::string text) {
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which
    // bytes above 127 have where char is signed.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The port as a number when it is 1 to 65535 written in decimal digits.
std::optional<unsigned> validPort(const std::string& text) {
    // At most five digits keeps std::stoul from throwing; 99999 gets through here and fails the
    // range test below.
    if (text.empty() || text.size() > 5 ||
        !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) {
        return std::nullopt;
    }
    unsigned port = static_cast<unsigned>(std::stoul(text));
    if (port < 1 || port > 65535) {
        return std::nullopt;
    }
    return port;
}

}  // namespace

Address OriginPolicy::check(std::string_view uri, const std::optional<std::string>& sameOrigin) {
    static const ClientError invalid("Invalid URI (credentials and fragments are not allowed)");
    std::optional<URIComponents> components = URIComponents::parse(uri);
    if (!components || !components->scheme() || !components->host() ||
        components->host()->empty() || components->userInfo() || components->fragment()) {
        throw invalid;
    }
    std::optional<unsigned> port;
    // "host:" with nothing after the colon states no port.
    if (components->port() && !components->port()->empty()) {
        port = validPort(*components->port());
        if (!port) {
            throw invalid;
        }
    }

    std::string scheme = lowercase(*components->scheme());
    std::string host = lowercase(*components->host());
    std::string origin = scheme + "://";
    origin += host.find(':') != std::string::npos && host.front() != '[' ? "[" + host + "]" : host;
    if (port) {
        origin += ":" + std::to_string(*port);
    }

    bool loopbackHTTP = scheme == "http" && ((host == "127.0.0.1" && port) || host == "::1");
    if (scheme != "https" && !loopbackHTTP) {
        throw ClientError("Use HTTPS (or explicit loopback HTTP): " + origin);
    }
    if (sameOrigin && *sameOrigin != origin) {
        throw ClientError("URI must have the same origin as the open page");
    }
    return Address{std::string(uri), origin};
}

}  // namespace zellori::mcp
