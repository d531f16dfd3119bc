/*
 * Checks parsing of a text as one JSON object, lookup of string members and the limit on member
 * names. A value of the wrong kind must give a plain negative answer and not an exception.
 */
#include <gtest/gtest.h>

#include "common/json_members.h"

namespace zellori {
namespace {

using nlohmann::json;

TEST(JSONMembers, ParseObjectTakesOnlyAWholeObject) {
    const std::pair<std::string, bool> cases[] = {
        {R"({"a":1})", true},        {" {} ", true},      {"[]", false},
        {"\"text\"", false},         {"null", false},     {"{", false},
        {R"({"a":1} x)", false},     {R"({} {})", false}, {"", false},
        {"{\"a\":\"\xff\"}", false},  // not UTF-8
    };
    for (const auto& [text, accepted] : cases) {
        std::optional<json> value = parseObject(text);
        EXPECT_EQ(value.has_value(), accepted) << text;
        if (value) {
            EXPECT_EQ(*value, json::parse(text));
        }
    }
}

TEST(JSONMembers, StringMemberCountsOnlyStrings) {
    // In nlohmann's braces, a list made up of pairs that begin with a string becomes an object, so
    // "nested" holds an object with a name of its own.
    const json object = {{"name", "Ada"},   {"empty", ""},   {"number", 1},
                         {"null", nullptr}, {"list", {"a"}}, {"nested", {{"name", "inner"}}}};
    const std::tuple<json, const char*, std::optional<std::string>> cases[] = {
        {object, "name", "Ada"},
        {object, "empty", ""},
        {object, "number", std::nullopt},
        {object, "null", std::nullopt},
        {object, "list", std::nullopt},
        {object, "nested", std::nullopt},
        {object, "missing", std::nullopt},
        {object, "Name", std::nullopt},
        {json::array({"name"}), "name", std::nullopt},
        {json("name"), "name", std::nullopt},
        {json(), "name", std::nullopt},
        {json::parse("{", nullptr, false), "name", std::nullopt},
    };
    // The last row is what json::parse returns for bad input when told not to throw: a discarded
    // value, neither null nor an object, which dump can still print for the message.
    for (const auto& [value, key, expected] : cases) {
        EXPECT_EQ(stringMember(value, key), expected) << value.dump() << " " << key;
    }
}

TEST(JSONMembers, OnlyMembersAllowsASubsetOfTheNames) {
    // A name in another case, such as Control, counts as a different one. The empty object passes
    // because it has no member outside the list, while the array and null fail for not being
    // objects.
    const std::pair<json, bool> cases[] = {
        {json::object(), true},
        {{{"control", "go"}}, true},
        {{{"control", "go"}, {"uri", "x"}, {"full", true}}, true},
        {{{"control", "go"}, {"input", {}}}, false},
        {{{"Control", "go"}}, false},
        {json::array({"control"}), false},
        {json(), false},
    };
    for (const auto& [value, allowed] : cases) {
        EXPECT_EQ(onlyMembers(value, {"control", "uri", "full"}), allowed) << value.dump();
    }
}

}  // namespace
}  // namespace zellori
