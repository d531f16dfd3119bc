// Reading parsed JSON documents that tolerate nothing unexpected: a whole text that must be an
// object, a member that counts only when it is a string, objects limited to known member names.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zellori {

// The text's value when the whole text is one JSON object; nothing for malformed JSON or any
// other value.
std::optional<nlohmann::json> parseObject(std::string_view text);

// The member `key` when it holds a string; nothing when it is absent, holds another kind, or
// `object` is no object at all.
std::optional<std::string> stringMember(const nlohmann::json& object, std::string_view key);

// True when `object` is an object whose member names are all among `allowed`.
bool onlyMembers(const nlohmann::json& object, std::initializer_list<std::string_view> allowed);

}  // namespace zellori
