#include "zellori_fixture/request_target.h"

#include <string>

#include <uriparser/Uri.h>

#include "zellori_fixture/utf8_validation.h"

namespace zellori::fixture {
namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool isURI(const std::string& text) {
    UriUriA uri;
    const char* errorPosition = nullptr;
    if (uriParseSingleUriExA(&uri, text.data(), text.data() + text.size(), &errorPosition) !=
        URI_SUCCESS) {
        return false;
    }
    uriFreeUriMembersA(&uri);
    return true;
}

}  // namespace

std::optional<RequestTarget> RequestTarget::parse(std::string_view origin,
                                                  std::string_view target) {
    if (!isURI(std::string(origin) + std::string(target))) {
        return std::nullopt;
    }
    // The origin ends with its port, so the target alone holds the path, query and fragment.
    RequestTarget result;
    size_t pathEnd = target.find_first_of("?#");
    result.path_ = percentDecode(target.substr(0, pathEnd));
    if (pathEnd != std::string_view::npos && target[pathEnd] == '?') {
        size_t queryEnd = target.find('#', pathEnd);
        result.query_ = std::string(target.substr(
            pathEnd + 1, queryEnd == std::string_view::npos ? queryEnd : queryEnd - pathEnd - 1));
    }
    return result;
}

std::string RequestTarget::queryValue(std::string_view name) const {
    std::string_view query = query_;
    while (!query.empty()) {
        size_t end = query.find('&');
        std::string_view item = query.substr(0, end);
        query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
        size_t equals = item.find('=');
        if (percentDecode(item.substr(0, equals)) == name) {
            return equals == std::string_view::npos ? std::string()
                                                    : percentDecode(item.substr(equals + 1));
        }
    }
    return {};
}

std::string percentDecode(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int high = hexValue(text[i + 1]);
            int low = hexValue(text[i + 2]);
            if (high >= 0 && low >= 0) {
                result += static_cast<char>(high << 4 | low);
                i += 2;
                continue;
            }
        }
        result += text[i];
    }
    return isValidUTF8(result) ? result : std::string(text);
}

}  // namespace zellori::fixture
