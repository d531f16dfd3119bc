// The request target as the site reads it: checked as part of an absolute URI on the service's
// origin, with a percent-decoded path and the query items.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zellori::fixture {

class RequestTarget {
public:
    // Nothing when origin + target is not an RFC 3986 URI.
    static std::optional<RequestTarget> parse(std::string_view origin, std::string_view target);

    // Percent-decoded.
    const std::string& path() const { return path_; }

    // The percent-decoded value of the first query item called `name`; empty when there is no
    // such item or it has no "=". A "+" is a plus sign, not a space.
    std::string queryValue(std::string_view name) const;

private:
    std::string path_;
    std::string query_;  // as written, without "?"
};

}  // namespace zellori::fixture
