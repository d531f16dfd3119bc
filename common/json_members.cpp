/*
 * Wraps nlohmann::json parsing and lookups so that unexpected shapes come back as nothing or false
 * instead of as exceptions.
 */
#include "common/json_members.h"

#include <algorithm>

namespace zellori {

std::optional<nlohmann::json> parseObject(std::string_view text) {
    // With exceptions off, malformed text yields a discarded value, which is not an object and so
    // fails the next test.
    nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    if (!value.is_object()) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::string> stringMember(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) {
        return std::nullopt;
    }
    auto found = object.find(key);
    if (found == object.end() || !found->is_string()) {
        return std::nullopt;
    }
    return found->get<std::string>();
}

bool onlyMembers(const nlohmann::json& object, std::initializer_list<std::string_view> allowed) {
    if (!object.is_object()) {
        return false;
    }
    // An empty object passes, since no member need be present.
    for (const auto& member : object.items()) {
        if (std::find(allowed.begin(), allowed.end(), member.key()) == allowed.end()) {
            return false;
        }
    }
    return true;
}

}  // namespace zellori
