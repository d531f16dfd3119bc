#include "common/json_text.h"

namespace zellori {

std::string compactJSON(const nlohmann::json& value, Slashes slashes) {
    // Invalid UTF-8 cannot come from parsed JSON, but a byte string from elsewhere must not throw.
    std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (slashes == Slashes::plain) {
        return text;
    }
    // Outside strings compact JSON has no "/", so every slash in the text belongs to a string.
    std::string escaped;
    escaped.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        if (c == '/') {
            escaped += '\\';
        }
        escaped += c;
    }
    return escaped;
}

}  // namespace zellori
