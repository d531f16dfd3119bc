/*
 * Pins down which URIs OriginPolicy::check accepts, what Address it returns and the text of its
 * refusals. Accepted URIs go through check directly and have their origin and url compared;
 * refused ones go through failure(), which turns the thrown ClientError into a string.
 */
#include <gtest/gtest.h>

#include "zellori_mcp/client_error.h"
#include "zellori_mcp/origin_policy.h"

namespace zellori::mcp {
namespace {

const std::string invalid = "Invalid URI (credentials and fragments are not allowed)";

// Returns an empty string when the URI is accepted, so one EXPECT_EQ covers both outcomes.
// Exceptions other than ClientError pass through and fail the test.
std::string failure(std::string_view uri, const std::optional<std::string>& sameOrigin = {}) {
    try {
        OriginPolicy::check(uri, sameOrigin);
        return "";
    } catch (const ClientError& error) {
        return error.what();
    }
}

TEST(OriginPolicy, AcceptsHTTPSAndExplicitLoopbackHTTP) {
    // The origin has scheme and host in lower case but keeps a port exactly when the URI spells it
    // out: example.com:443 stays distinct from example.com although 443 is the HTTPS default.
    const std::pair<std::string, std::string> cases[] = {
        {"https://example.com/a?b=c", "https://example.com"},
        {"HTTPS://Example.COM/x", "https://example.com"},
        {"https://example.com:443/", "https://example.com:443"},
        {"https://example.com:65535", "https://example.com:65535"},
        {"http://127.0.0.1:8080/page", "http://127.0.0.1:8080"},
        {"http://[::1]/", "http://[::1]"},
        {"http://[::1]:9000/x", "http://[::1]:9000"},
        {"https://[2001:DB8::1]:8443/", "https://[2001:db8::1]:8443"},
    };
    for (const auto& [uri, origin] : cases) {
        Address address = OriginPolicy::check(uri);
        EXPECT_EQ(address.origin, origin) << uri;
        EXPECT_EQ(address.url, uri);
    }
}

TEST(OriginPolicy, RefusesWithTheRightMessage) {
    const std::pair<std::string, std::string> cases[] = {
        {"/relative/path", invalid},
        {"relative", invalid},
        {"https://user@example.com/", invalid},
        {"https://user:pw@example.com/", invalid},
        {"https://example.com/#", invalid},
        {"https://example.com/#frag", invalid},
        {"https://example.com:0/", invalid},
        {"https://example.com:65536/", invalid},
        {"https:///path", invalid},
        {"https://exa mple.com/", invalid},
        {"http://127.0.0.1/", "Use HTTPS (or explicit loopback HTTP): http://127.0.0.1"},
        {"http://localhost:8080/", "Use HTTPS (or explicit loopback HTTP): http://localhost:8080"},
        {"http://example.com/", "Use HTTPS (or explicit loopback HTTP): http://example.com"},
        {"ftp://example.com/", "Use HTTPS (or explicit loopback HTTP): ftp://example.com"},
        {"http://127.0.0.2:80/", "Use HTTPS (or explicit loopback HTTP): http://127.0.0.2:80"},
    };
    for (const auto& [uri, message] : cases) {
        EXPECT_EQ(failure(uri), message) << uri;
    }
}

TEST(OriginPolicy, SameOriginComparesTheOriginText) {
    EXPECT_EQ(failure("https://example.com/x", "https://example.com"), "");
    // The comparison is textual, so the default port written out counts as a different origin.
    EXPECT_EQ(failure("https://example.com:443/x", "https://example.com"),
              "URI must have the same origin as the open page");
    EXPECT_EQ(failure("https://other.com/x", "https://example.com"),
              "URI must have the same origin as the open page");
    // The origin rules come before the same-origin rule.
    EXPECT_EQ(failure("http://other.com/x", "https://example.com"),
              "Use HTTPS (or explicit loopback HTTP): http://other.com");
}

}  // namespace
}  // namespace zellori::mcp
