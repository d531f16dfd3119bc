// Tests of the control input schemas: which schemas are accepted, how inputs are checked against
// them, and the type and equality tests that the rest of the tool server shares.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "zellori_mcp/client_error.h"
#include "zellori_mcp/input_schema.h"

namespace zellori::mcp {
namespace {

using nlohmann::json;

// One text answers every fault in the outer shape: a schema that is no object, a type other than
// "object", an additionalProperties that is not exactly false, or an unsupported keyword. A case
// that expects it shows that the schema was refused, but not which of these checks refused it.
const std::string flatMessage =
    "Input schema must be a flat object with additionalProperties false and only supported "
    "keywords";
// Shared by five faults below: required is not an array, it repeats a name, it names an undeclared
// property, it stands in a schema without properties, or it holds an entry that is not a string.
const std::string requiredMessage =
    "Schema required must list declared properties without duplicates";

// The message of the ClientError thrown, or "" when the call succeeds.
template <typename Call>
std::string failure(Call call) {
    // Only ClientError is turned into a string. Another exception, such as a type error from the
    // JSON library, passes through and fails the test, so a refusal counts only when it is made
    // with the intended error type.
    try {
        call();
        return "";
    } catch (const ClientError& error) {
        return error.what();
    }
}

// Lets a table row hold just the expected text, with "" for a schema that must be accepted.
std::string schemaFailure(const json& schema) {
    return failure([&] { validateSchema(schema); });
}

// The input comes first and the schema second. Both are plain json, so swapped arguments would
// still compile and only show up as wrong messages.
std::string inputFailure(const json& input, const json& schema) {
    return failure([&] { validateInput(input, schema); });
}

// A valid schema with the given properties.
json withProperties(const json& properties) {
    // The JSON library turns a brace list into an object when each element is a pair that starts
    // with a string. The given properties are inserted unchecked, which lets the refusal tests
    // wrap faulty property schemas in an outer shape that is itself correct.
    return {{"type", "object"}, {"additionalProperties", false}, {"properties", properties}};
}

TEST(ValidateSchema, AcceptsTheSupportedSubset) {
    // From the bare minimum to every supported keyword. In the last schema the default 3.0 is
    // accepted for an integer and found in the enum [1,3] because numbers compare by value. The
    // boolean enum may list values of other types as long as they are scalars, and the long name
    // has exactly 40 characters, the upper limit.
    const json cases[] = {
        json::parse(R"({"type":"object","additionalProperties":false})"),
        json::parse(R"({"type":"object","additionalProperties":false,"description":"d",
            "title":"t","enum":[{}],"properties":{},"required":[]})"),
        json::parse(R"({"type":"object","additionalProperties":false,"required":["q","n"],
            "properties":{
              "q":{"type":"string","description":"query","title":"Q","default":"x"},
              "n":{"type":"integer","default":3.0,"enum":[1,3]},
              "r":{"type":"number","default":-2.5},
              "b":{"type":"boolean","default":false,"enum":[false,"mixed",null]},
              "z":{"type":"null","default":null},
              "A_01234567890123456789012345678901234567":{"type":"string"}}})"),
    };
    for (const json& schema : cases) {
        EXPECT_EQ(schemaFailure(schema), "") << schema.dump();
    }
}

TEST(ValidateSchema, RefusesTheTopLevelWithItsMessage) {
    // The value of additionalProperties must be the boolean false, so 0 and {} are refused
    // although they look empty. A type given as the list ["object"] is refused too. The later rows
    // have a correct outer shape and a fault inside one keyword, which is why each of them expects
    // a more specific text. Where required is ["a"] and there are no properties, no name is
    // declared and "a" cannot be found.
    const std::pair<const char*, std::string> cases[] = {
        {R"({"type":"object"})", flatMessage},
        {R"({"type":"object","additionalProperties":true})", flatMessage},
        {R"({"type":"object","additionalProperties":0})", flatMessage},
        {R"({"type":"object","additionalProperties":{}})", flatMessage},
        {R"({"additionalProperties":false})", flatMessage},
        {R"({"type":"array","additionalProperties":false})", flatMessage},
        {R"({"type":["object"],"additionalProperties":false})", flatMessage},
        {R"({"type":"object","additionalProperties":false,"$schema":"x"})", flatMessage},
        {R"({"type":"object","additionalProperties":false,"items":{}})", flatMessage},
        {R"([])", flatMessage},
        {R"("object")", flatMessage},
        {R"({"type":"object","additionalProperties":false,"description":1})",
         "Schema description must be a string"},
        {R"({"type":"object","additionalProperties":false,"title":null})",
         "Schema title must be a string"},
        {R"({"type":"object","additionalProperties":false,"enum":[]})",
         "Schema enum must be a nonempty array"},
        {R"({"type":"object","additionalProperties":false,"enum":{}})",
         "Schema enum must be a nonempty array"},
        {R"({"type":"object","additionalProperties":false,"properties":[]})",
         "Schema properties must be an object"},
        {R"({"type":"object","additionalProperties":false,"required":"a",
            "properties":{"a":{"type":"string"}}})",
         requiredMessage},
        {R"({"type":"object","additionalProperties":false,"required":["a","a"],
            "properties":{"a":{"type":"string"}}})",
         requiredMessage},
        {R"({"type":"object","additionalProperties":false,"required":["b"],
            "properties":{"a":{"type":"string"}}})",
         requiredMessage},
        {R"({"type":"object","additionalProperties":false,"required":["a"]})", requiredMessage},
        {R"({"type":"object","additionalProperties":false,"required":[1],
            "properties":{"a":{"type":"string"}}})",
         requiredMessage},
    };
    // The raw text is parsed only here, so the failure output can show the schema just as it is
    // written in the table.
    for (const auto& [schema, message] : cases) {
        EXPECT_EQ(schemaFailure(json::parse(schema)), message) << schema;
    }
}

TEST(ValidateSchema, RefusesPropertiesWithTheirMessage) {
    // A property that is unsupported as a whole is reported with its name, so the empty name
    // leaves a message that ends in a space. Wrong descriptions, titles and enums give the same
    // texts as at the top level, without a name. The long name has 41 characters, one over the
    // limit. The default 2 has the right type but is missing from [1,3], and the default true is
    // not found in [1] because a boolean never equals a number.
    const std::pair<const char*, std::string> cases[] = {
        {R"({"a":{"type":"array"}})", "Unsupported property schema: a"},
        {R"({"a":{"type":"object"}})", "Unsupported property schema: a"},
        {R"({"a":{"type":"String"}})", "Unsupported property schema: a"},
        {R"({"a":{"type":["string"]}})", "Unsupported property schema: a"},
        {R"({"a":{"description":"no type"}})", "Unsupported property schema: a"},
        {R"({"a":{"type":"string","format":"uri"}})", "Unsupported property schema: a"},
        {R"({"a":"string"})", "Unsupported property schema: a"},
        {R"({"":{"type":"string"}})", "Unsupported property schema: "},
        {R"({"a-b":{"type":"string"}})", "Unsupported property schema: a-b"},
        {R"({"A_012345678901234567890123456789012345678":{"type":"string"}})",
         "Unsupported property schema: A_012345678901234567890123456789012345678"},
        {R"({"a":{"type":"string","description":false}})", "Schema description must be a string"},
        {R"({"a":{"type":"string","title":{}}})", "Schema title must be a string"},
        {R"({"a":{"type":"string","enum":[]}})", "Schema enum must be a nonempty array"},
        {R"({"a":{"type":"string","enum":"x"}})", "Schema enum must be a nonempty array"},
        {R"({"x":{"type":"integer","default":2.5}})", "Default for x must be integer"},
        {R"({"x":{"type":"integer","default":true}})", "Default for x must be integer"},
        {R"({"x":{"type":"number","default":"1"}})", "Default for x must be number"},
        {R"({"x":{"type":"string","default":null}})", "Default for x must be string"},
        {R"({"x":{"type":"null","default":0}})", "Default for x must be null"},
        {R"({"x":{"type":"boolean","default":1}})", "Default for x must be boolean"},
        {R"({"x":{"type":"integer","default":2,"enum":[1,3]}})",
         "Default for x must be in its enum"},
        {R"({"x":{"type":"boolean","default":true,"enum":[1]}})",
         "Default for x must be in its enum"},
        {R"({"a":{"type":"string","enum":["x",["x"]]}})",
         "Property enum must contain only scalar values"},
        {R"({"a":{"type":"string","enum":[{}]}})", "Property enum must contain only scalar values"},
    };
    // Each row holds only the properties member; withProperties adds the rest, so the outer shape
    // cannot be the cause of a refusal.
    for (const auto& [properties, message] : cases) {
        EXPECT_EQ(schemaFailure(withProperties(json::parse(properties))), message) << properties;
    }
}

// Every schema here has two faults at once, and the message that comes back tells which check ran
// first. Reordering the checks in validateSchema would change these texts even though the same
// schemas were refused.
TEST(ValidateSchema, ChecksTheStepsInOrder) {
    // Annotations before properties, properties before required.
    EXPECT_EQ(schemaFailure(json::parse(R"({"type":"object","additionalProperties":false,
        "enum":[],"properties":[]})")),
              "Schema enum must be a nonempty array");
    // Property "a" has an unsupported type and required names the undeclared "b". The property is
    // reported, so required is looked at only after the properties have passed.
    EXPECT_EQ(schemaFailure(json::parse(R"({"type":"object","additionalProperties":false,
        "properties":{"a":{"type":"array"}},"required":["b"]})")),
              "Unsupported property schema: a");
    // A property's default is checked against its enum before the enum's own entries.
    EXPECT_EQ(schemaFailure(withProperties(
                  json::parse(R"({"a":{"type":"string","default":"y","enum":["x",[]]}})"))),
              "Default for a must be in its enum");
}

TEST(ValidateInput, ReportsEachFailureWithItsMessage) {
    // One property for each of the five scalar types. Only q and n are required, so the other
    // three may be left out of an input, but they are checked when present.
    const json schema = json::parse(R"({"type":"object","additionalProperties":false,
        "required":["q","n"],"properties":{
          "q":{"type":"string","enum":["a","b"]},
          "n":{"type":"integer"},
          "r":{"type":"number"},
          "f":{"type":"boolean"},
          "z":{"type":"null"}}})");
    // The number 18446744073709551615 is 2^64-1, which fits only an unsigned 64-bit integer and
    // must still pass as an integer. 3.0 passes for the same type because its value is whole,
    // while 1.5, true and "1" do not. The array ["a"] gets the type message and "c" the enum
    // message, since only a value of the right type reaches the enum.
    const std::pair<const char*, std::string> cases[] = {
        {R"({"q":"a","n":1})", ""},
        {R"({"q":"b","n":3.0,"r":-1.5,"f":true,"z":null})", ""},
        {R"({"q":"a","n":18446744073709551615,"r":7})", ""},
        {R"({"n":1})", "Missing required input property: q"},
        {R"({"q":"a"})", "Missing required input property: n"},
        // A missing member is reported before the type errors of the present ones.
        {R"({"q":1,"r":"x"})", "Missing required input property: n"},
        {R"({"q":"a","n":1,"extra":1})", "Unexpected input property: extra"},
        {R"({"q":"a","n":true})", "Input n must be integer"},
        {R"({"q":"a","n":1.5})", "Input n must be integer"},
        {R"({"q":"a","n":"1"})", "Input n must be integer"},
        {R"({"q":"a","n":1,"r":false})", "Input r must be number"},
        {R"({"q":"a","n":1,"r":"1"})", "Input r must be number"},
        {R"({"q":"a","n":1,"f":0})", "Input f must be boolean"},
        {R"({"q":"a","n":1,"z":"null"})", "Input z must be null"},
        {R"({"q":["a"],"n":1})", "Input q must be string"},
        {R"({"q":"c","n":1})", "Input q is not in its enum"},
    };
    for (const auto& [input, message] : cases) {
        EXPECT_EQ(inputFailure(json::parse(input), schema), message) << input;
    }
}

TEST(ValidateInput, TheMinimalSchemaAcceptsOnlyTheEmptyObject) {
    // There is no properties member at all here, which has to behave like an empty one: nothing is
    // declared, so any member is unexpected.
    const json schema = json::parse(R"({"type":"object","additionalProperties":false})");
    // ASSERT stops the test at once, as the input results below mean something only for a schema
    // that was accepted.
    ASSERT_EQ(schemaFailure(schema), "");
    EXPECT_EQ(inputFailure(json::object(), schema), "");
    EXPECT_EQ(inputFailure(json::parse(R"({"a":1})"), schema), "Unexpected input property: a");
}

TEST(ValidateInput, UndeclaredMembersFailWithoutRequired) {
    // Without a required list the declared "a" is optional, so the empty object passes. The
    // undeclared "b" is refused all the same, because that rule does not depend on required.
    const json schema = withProperties(json::parse(R"({"a":{"type":"string"}})"));
    EXPECT_EQ(inputFailure(json::object(), schema), "");
    EXPECT_EQ(inputFailure(json::parse(R"({"a":"x"})"), schema), "");
    EXPECT_EQ(inputFailure(json::parse(R"({"a":"x","b":"y"})"), schema),
              "Unexpected input property: b");
}

TEST(ValidateInput, PropertyEnumsCompareByValue) {
    // The entries "two" and null in the integer enum are allowed but can never be matched, since
    // an input must be an integer before its enum is consulted. The inputs 1.0 and 2.0 match the
    // entries 1 and 2.
    const json schema = withProperties(json::parse(R"({
        "n":{"type":"integer","enum":[1,"two",null]},
        "r":{"type":"number","enum":[0.5,2]},
        "f":{"type":"boolean","enum":[true]}})"));
    const std::pair<const char*, std::string> cases[] = {
        {R"({"n":1.0,"r":2.0,"f":true})", ""},
        {R"({"n":1,"r":0.5})", ""},
        {R"({"n":2})", "Input n is not in its enum"},
        {R"({"r":0.25})", "Input r is not in its enum"},
        {R"({"f":false})", "Input f is not in its enum"},
    };
    for (const auto& [input, message] : cases) {
        EXPECT_EQ(inputFailure(json::parse(input), schema), message) << input;
    }
}

TEST(ValidateInput, TheTopLevelEnumComparesTheWholeObjectLast) {
    // Two enums work at different levels here: the one on "a" limits a single member, the outer
    // one limits the whole combination. {"a":2} passes the member check but is refused, because
    // the listed object with a = 2 also needs "b".
    const json schema = json::parse(R"({"type":"object","additionalProperties":false,
        "properties":{"a":{"type":"integer","enum":[1,2]},"b":{"type":"string"}},
        "enum":[{"a":1},{"a":2,"b":"x"}]})");
    ASSERT_EQ(schemaFailure(schema), "");
    // Member order does not matter and 1.0 equals 1, so the first three rows match an entry.
    // {"a":1,"b":"x"} is made of valid members, yet no entry has that combination.
    const std::pair<const char*, std::string> cases[] = {
        {R"({"a":1})", ""},
        {R"({"a":1.0})", ""},
        {R"({"b":"x","a":2})", ""},
        {R"({})", "Input is not in its enum"},
        {R"({"a":2})", "Input is not in its enum"},
        {R"({"a":1,"b":"x"})", "Input is not in its enum"},
        // Member checks come first.
        {R"({"a":3})", "Input a is not in its enum"},
        {R"({"a":"1"})", "Input a must be integer"},
    };
    for (const auto& [input, message] : cases) {
        EXPECT_EQ(inputFailure(json::parse(input), schema), message) << input;
    }
}

TEST(MatchesType, FollowsTheTypeTable) {
    const double infinity = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The flags are filled by position, so their order here must match the columns of the table
    // below.
    struct Case {
        json value;
        bool string, boolean, null, number, integer;
    };
    // An integer is any finite number with a whole value, however it is stored: 5.0, -0.0 and
    // 1e300 count, 5.5 is only a number. Infinity and NaN are not even numbers, as JSON has no way
    // to write them. A string holding digits stays a string.
    const Case cases[] = {
        {"x", true, false, false, false, false},
        {"", true, false, false, false, false},
        {"1", true, false, false, false, false},
        {true, false, true, false, false, false},
        {false, false, true, false, false, false},
        {nullptr, false, false, true, false, false},
        {5, false, false, false, true, true},
        {-5, false, false, false, true, true},
        {std::numeric_limits<std::uint64_t>::max(), false, false, false, true, true},
        {5.0, false, false, false, true, true},
        {-0.0, false, false, false, true, true},
        {1e300, false, false, false, true, true},
        {5.5, false, false, false, true, false},
        {infinity, false, false, false, false, false},
        {-infinity, false, false, false, false, false},
        {nan, false, false, false, false, false},
        {json::array(), false, false, false, false, false},
        {json::object(), false, false, false, false, false},
    };
    // A non-finite value is dumped as null, so a failure in the infinity and NaN rows prints the
    // same text as one in the nullptr row.
    for (const Case& c : cases) {
        EXPECT_EQ(matchesType(c.value, "string"), c.string) << c.value.dump();
        EXPECT_EQ(matchesType(c.value, "boolean"), c.boolean) << c.value.dump();
        EXPECT_EQ(matchesType(c.value, "null"), c.null) << c.value.dump();
        EXPECT_EQ(matchesType(c.value, "number"), c.number) << c.value.dump();
        EXPECT_EQ(matchesType(c.value, "integer"), c.integer) << c.value.dump();
        // Containers and unknown type names match nothing, not even json::object() against
        // "object". Only the five scalar names are usable for properties.
        EXPECT_FALSE(matchesType(c.value, "object")) << c.value.dump();
        EXPECT_FALSE(matchesType(c.value, "array")) << c.value.dump();
        EXPECT_FALSE(matchesType(c.value, "")) << c.value.dump();
        EXPECT_EQ(isBoolean(c.value), c.boolean) << c.value.dump();
    }
}

TEST(EqualJSON, FollowsTheEqualityRules) {
    const std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();
    const std::uint64_t uint64Max = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        json a, b;
        bool equal;
    };
    // Numbers compare by exact value across signed, unsigned and floating storage. For -1 against
    // 2^64-1 a plain cast to unsigned would give equality, so that row expects false. Booleans
    // never equal numbers. Objects compare member by member in any order and at any depth. Arrays
    // equal nothing, not even an identical array, and an object that contains one is therefore
    // unequal to its own copy.
    const Case cases[] = {
        {nullptr, nullptr, true},
        {nullptr, 0, false},
        {nullptr, "", false},
        {nullptr, false, false},
        {true, true, true},
        {false, false, true},
        {true, false, false},
        {true, 1, false},
        {false, 0, false},
        {false, 0.0, false},
        {1, 1, true},
        {1, 1.0, true},
        {json::parse("1"), json::parse("1.0"), true},
        {-3, -3.0, true},
        {0, -0.0, true},
        {1, 2, false},
        {1, 1.5, false},
        {0.5, 0.5, true},
        {0.1, 0.2, false},
        {json(-1), json(uint64Max), false},
        {json(std::int64_t{7}), json(std::uint64_t{7}), true},
        // Big integers stay exact: the nearest double of 2^63-1 is 2^63.
        {json(int64Max), json(int64Max - 1), false},
        {json(int64Max), json(0x1p63), false},
        {json(std::uint64_t{1} << 63), json(0x1p63), true},
        {json(uint64Max), json(uint64Max - 1), false},
        {json(uint64Max), json(0x1p64), false},
        {json(std::numeric_limits<std::int64_t>::min()), json(-0x1p63), true},
        // Floats just past either integer range must not wrap around into it.
        {json(std::numeric_limits<std::int64_t>::min()), json(0x1p63), false},
        {json(std::uint64_t{0}), json(0x1p64), false},
        {json(1e300), json(int64Max), false},
        {"a", "a", true},
        {"a", "A", false},
        {"1", 1, false},
        {"", nullptr, false},
        {json::array(), json::array(), false},
        {json::parse("[1]"), json::parse("[1]"), false},
        {json::object(), json::object(), true},
        {json::parse(R"({"a":1,"b":{"c":null}})"), json::parse(R"({"b":{"c":null},"a":1.0})"),
         true},
        {json::parse(R"({"a":{"c":true}})"), json::parse(R"({"a":{"c":1}})"), false},
        {json::parse(R"({"a":1})"), json::parse(R"({"a":1,"b":2})"), false},
        {json::parse(R"({"a":1})"), json::parse(R"({"b":1})"), false},
        {json::parse(R"({"a":[]})"), json::parse(R"({"a":[]})"), false},
        {json::object(), json::array(), false},
    };
    for (const Case& c : cases) {
        // Each pair is tried both ways round, because the two sides may be stored differently and
        // the result must not depend on which comes first.
        EXPECT_EQ(equalJSON(c.a, c.b), c.equal) << c.a.dump() << " vs " << c.b.dump();
        EXPECT_EQ(equalJSON(c.b, c.a), c.equal) << c.b.dump() << " vs " << c.a.dump();
    }
    // NaN differs from itself, as in ordinary floating-point comparison.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(equalJSON(nan, nan));
}

TEST(ValidIdentifier, AllowsOneToFortyLettersDigitsAndUnderscores) {
    // A leading digit and a lone underscore are fine; only length and character set count. The two
    // bytes \xc3\xa9 are one accented letter in UTF-8 and are refused, so letters means ASCII
    // letters. The last name is built with an explicit length of 3, because without it the string
    // would end at the zero byte and become the valid name "a".
    const std::pair<std::string, bool> cases[] = {
        {"a", true},
        {"Z9_", true},
        {"_", true},
        {"0", true},
        {std::string(40, 'x'), true},
        {"", false},
        {std::string(41, 'x'), false},
        {"a-b", false},
        {"a b", false},
        {"a.b", false},
        {"\xc3\xa9", false},
        {std::string("a\0b", 3), false},
    };
    for (const auto& [name, valid] : cases) {
        EXPECT_EQ(validIdentifier(name), valid) << name;
    }
}

}  // namespace
}  // namespace zellori::mcp
