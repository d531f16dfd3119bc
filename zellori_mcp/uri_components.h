// RFC 3986 reading of a URI text (uriparser underneath) and the percent-encoding rules the tool
// server applies to queries. Component texts are kept exactly as written (percent-encoded).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zellori::mcp {

struct QueryItem {
    std::string name;
    std::optional<std::string> value;  // nothing for an item written without "="
    bool operator==(const QueryItem&) const = default;
};

class URIComponents {
public:
    // Nothing when the text is not a URI reference.
    static std::optional<URIComponents> parse(std::string_view text);

    const std::string& text() const { return text_; }
    const std::optional<std::string>& scheme() const { return scheme_; }
    const std::optional<std::string>& userInfo() const { return userInfo_; }
    // Without the brackets of an IP literal.
    const std::optional<std::string>& host() const { return host_; }
    const std::optional<std::string>& port() const { return port_; }
    const std::string& path() const { return path_; }
    const std::optional<std::string>& query() const { return query_; }
    const std::optional<std::string>& fragment() const { return fragment_; }

    // The text up to the end of the path: no query, no fragment.
    std::string withoutQueryAndFragment() const { return text_.substr(0, pathEnd_); }
    // The text with its query and fragment replaced (absent ones left out).
    std::string withQueryAndFragment(const std::optional<std::string>& query,
                                     const std::optional<std::string>& fragment) const;

private:
    std::string text_;
    std::optional<std::string> scheme_;
    std::optional<std::string> userInfo_;
    std::optional<std::string> host_;
    std::optional<std::string> port_;
    std::string path_;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
    size_t pathEnd_ = 0;
};

// Splits a percent-encoded query at "&" and "=" and decodes names and values. The empty query
// has no items.
std::vector<QueryItem> decodeQuery(std::string_view query);

// Encodes items as a query: names and values percent-encoded as query components ("&", "=",
// "#", "%", spaces and non-ASCII escaped), and every "+" written "%2B".
std::string encodeQuery(const std::vector<QueryItem>& items);

}  // namespace zellori::mcp
