#include "zellori_fixture/request_target.h"

#include <string>

#include <uriparser/Uri.h>

#include "common/percent_encoding.h"
#include "common/unicode_text.h"

namespace zellori::fixture {
namespace {

// Decoded bytes that are no UTF-8 text would break the JSON they end up in; such a component
// is kept as written.
std::string decodedText(std::string_view text) {
    std::string decoded = percentDecode(text);
    return isValidUTF8(decoded) ? decoded : std::string(text);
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
    result.path_ = decodedText(target.substr(0, pathEnd));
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
        if (decodedText(item.substr(0, equals)) == name) {
            return equals == std::string_view::npos ? std::string()
                                                    : decodedText(item.substr(equals + 1));
        }
    }
    return {};
}

}  // namespace zellori::fixture
