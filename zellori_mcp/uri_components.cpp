/*
 * Turns a URI text into owned component strings, and converts query strings to and from lists of
 * name/value items. Parsing checks the syntax with uriparser and copies its ranges, but finds the
 * path by scanning the text, and the end offset of that path is what later lets a URI be rebuilt
 * with another query or fragment. Components stay encoded throughout; decoding happens when a
 * query is split into items, and encoding when items are joined again.
 */
#include "zellori_mcp/uri_components.h"

#include <uriparser/Uri.h>

#include "common/percent_encoding.h"

namespace zellori::mcp {
namespace {

std::optional<std::string> rangeText(const UriTextRangeA& range) {
    if (range.first == nullptr) {
        return std::nullopt;
    }
    if (range.afterLast <= range.first) {
        return std::string();
    }
    return std::string(range.first, static_cast<size_t>(range.afterLast - range.first));
}

// Characters a query name or value keeps as they are: the unreserved ones and the sub-delimiters
// other than "&", "=" and "+", which separate items or mean a space to many servers. A plus sign
// is therefore always sent as "%2B".
bool keptInQueryComponent(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    switch (c) {
        case '-':
        case '.':
        case '_':
        case '~':
        case '!':
        case '$':
        case '\'':
        case '(':
        case ')':
        case '*':
        case ',':
        case ';':
        case ':':
        case '@':
        case '/':
        case '?':
            return true;
        default:
            return false;
    }
}

void appendQueryComponent(std::string& out, std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    // The unsigned type keeps c >> 4 within 0 to 15 for bytes above 0x7F; 0xC3 becomes "%C3".
    for (unsigned char c : text) {
        if (keptInQueryComponent(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 0x0f];
        }
    }
}

}  // namespace

std::optional<URIComponents> URIComponents::parse(std::string_view text) {
    URIComponents components;
    // The parsed ranges point into this copy, so it must be in place before parsing and stay
    // unchanged until they are copied out.
    components.text_ = std::string(text);
    const char* first = components.text_.data();
    const char* afterLast = first + components.text_.size();
    UriUriA uri;
    const char* errorPosition = nullptr;
    if (uriParseSingleUriExA(&uri, first, afterLast, &errorPosition) != URI_SUCCESS) {
        return std::nullopt;
    }
    components.scheme_ = rangeText(uri.scheme);
    components.userInfo_ = rangeText(uri.userInfo);
    components.host_ = rangeText(uri.hostText);
    components.port_ = rangeText(uri.portText);
    components.query_ = rangeText(uri.query);
    components.fragment_ = rangeText(uri.fragment);

    // The path runs from the end of the authority (which holds no "/", "?" or "#") to the query
    // or fragment. uriparser may point empty parts at static storage, so offsets come from the
    // text itself.
    size_t pathStart = components.scheme_ ? components.scheme_->size() + 1 : 0;
    if (components.text_.compare(pathStart, 2, "//") == 0) {
        pathStart = components.text_.find_first_of("/?#", pathStart + 2);
        if (pathStart == std::string::npos) {
            pathStart = components.text_.size();
        }
    }
    size_t pathEnd = components.text_.find_first_of("?#", pathStart);
    if (pathEnd == std::string::npos) {
        pathEnd = components.text_.size();
    }
    components.path_ = components.text_.substr(pathStart, pathEnd - pathStart);
    components.pathEnd_ = pathEnd;
    uriFreeUriMembersA(&uri);
    return components;
}

// Both arguments go in verbatim, so they must already be encoded. An empty string still writes its
// "?" or "#"; only nullopt drops the delimiter.
std::string URIComponents::withQueryAndFragment(const std::optional<std::string>& query,
                                                const std::optional<std::string>& fragment) const {
    std::string result = withoutQueryAndFragment();
    if (query) {
        result += '?';
        result += *query;
    }
    if (fragment) {
        result += '#';
        result += *fragment;
    }
    return result;
}

std::vector<QueryItem> decodeQuery(std::string_view query) {
    std::vector<QueryItem> items;
    if (query.empty()) {
        return items;
    }
    // Splitting comes before decoding, so an escaped "%26" or "%3D" stays inside its item.
    // "a=1&&b" gives three items, the middle one with an empty name and no value.
    for (size_t start = 0;;) {
        size_t end = query.find('&', start);
        std::string_view item =
            query.substr(start, end == std::string_view::npos ? end : end - start);
        // Only the first "=" separates, so "a=b=c" has the value "b=c".
        size_t equals = item.find('=');
        if (equals == std::string_view::npos) {
            items.push_back({percentDecode(item), std::nullopt});
        } else {
            items.push_back(
                {percentDecode(item.substr(0, equals)), percentDecode(item.substr(equals + 1))});
        }
        if (end == std::string_view::npos) {
            return items;
        }
        start = end + 1;
    }
}

std::string encodeQuery(const std::vector<QueryItem>& items) {
    std::string query;
    for (const QueryItem& item : items) {
        // Compares addresses because the query may still be empty after a first item with an empty
        // name.
        if (&item != &items.front()) {
            query += '&';
        }
        appendQueryComponent(query, item.name);
        if (item.value) {
            query += '=';
            appendQueryComponent(query, *item.value);
        }
    }
    return query;
}

}  // namespace zellori::mcp
