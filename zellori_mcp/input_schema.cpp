// Checks the flat input schemas that controls declare, and control inputs against them. Every
// refusal is a ClientError whose text the model reads, so the texts are fixed.
#include "zellori_mcp/input_schema.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <set>
#include <string>

#include "common/json_members.h"
#include "zellori_mcp/client_error.h"

namespace zellori::mcp {
namespace {

using nlohmann::json;

// The member of an object, or null when it is absent.
const json* member(const json& object, const std::string& name) {
    // A member that holds JSON null still gives a non-null pointer, so an explicit "default": null
    // counts as declared. The pointer refers into the object and lasts only as long as that member
    // does.
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

bool oneOf(std::string_view text, std::initializer_list<std::string_view> choices) {
    return std::find(choices.begin(), choices.end(), text) != choices.end();
}

bool integralFloat(double value) {
    // Infinity equals its own truncation, so the finite test is what keeps it out; NaN fails both
    // tests.
    return std::isfinite(value) && std::trunc(value) == value;
}

// Integers stay 64-bit exact: a float equals an integer only when it is integral and inside the
// integer's range, where the conversion to the integer's kind loses nothing.
bool equalNumbers(const json& a, const json& b) {
    if (a.is_number_float() && b.is_number_float()) {
        return a.get<double>() == b.get<double>();
    }
    // Swapping puts the float first, so the code below handles one order only. It recurses at most
    // once, because two floats have already returned.
    if (b.is_number_float()) {
        return equalNumbers(b, a);
    }
    if (a.is_number_float()) {
        double value = a.get<double>();
        if (!integralFloat(value)) {
            return false;
        }
        // The float is converted to the integer's kind, not the reverse, because a double cannot
        // hold every 64-bit integer. 9007199254740993 would round to 9007199254740992.0 and look
        // equal to it; this way the two stay different. The range test must precede the cast,
        // since converting an out-of-range double is undefined.
        if (b.is_number_unsigned()) {
            return value >= 0 && value < 0x1p64 &&
                   static_cast<std::uint64_t>(value) == b.get<std::uint64_t>();
        }
        // The lower bound is included because -2^63 is a valid int64, while 2^63 is one past the
        // largest and is left out.
        return value >= -0x1p63 && value < 0x1p63 &&
               static_cast<std::int64_t>(value) == b.get<std::int64_t>();
    }
    if (a.is_number_unsigned() != b.is_number_unsigned()) {
        // The library's own mixed comparison wraps large unsigned values into negative ones.
        const json& signedValue = a.is_number_unsigned() ? b : a;
        const json& unsignedValue = a.is_number_unsigned() ? a : b;
        // The same number can be stored in either kind, so a signed 5 must equal an unsigned 5.
        // Signed -1 against unsigned 18446744073709551615 stops at the sign test; cast first, it
        // would match.
        std::int64_t value = signedValue.get<std::int64_t>();
        return value >= 0 &&
               static_cast<std::uint64_t>(value) == unsignedValue.get<std::uint64_t>();
    }
    return a == b;
}

// True when the schema has no enum, or the value equals one of its entries.
bool allowedByEnum(const json& value, const json& schema) {
    // Iterating assumes the enum is an array, which checkAnnotations has established by the time a
    // default or an input is tested here.
    const json* entries = member(schema, "enum");
    return !entries || std::any_of(entries->begin(), entries->end(),
                                   [&](const json& entry) { return equalJSON(value, entry); });
}

// The annotations that a schema and each of its properties may carry.
void checkAnnotations(const json& schema) {
    for (const char* name : {"description", "title"}) {
        const json* annotation = member(schema, name);
        if (annotation && !annotation->is_string()) {
            throw ClientError(std::string("Schema ") + name + " must be a string");
        }
    }
    const json* entries = member(schema, "enum");
    if (entries && (!entries->is_array() || entries->empty())) {
        throw ClientError("Schema enum must be a nonempty array");
    }
}

void checkProperty(const std::string& name, const json& property) {
    // A property that is not an object leaves the type null, and the condition below then refuses
    // it before anything reads its members.
    const json* type = property.is_object() ? member(property, "type") : nullptr;
    if (!validIdentifier(name) || !type ||
        !onlyMembers(property, {"type", "description", "title", "enum", "default"}) ||
        !type->is_string() ||
        !oneOf(type->get_ref<const std::string&>(),
               {"string", "number", "integer", "boolean", "null"})) {
        throw ClientError("Unsupported property schema: " + name);
    }
    checkAnnotations(property);
    const std::string& typeName = type->get_ref<const std::string&>();
    // The default must pass the same type and enum tests that validateInput applies to a supplied
    // value. The enum test comes after checkAnnotations, which has confirmed that the enum is an
    // array.
    if (const json* defaultValue = member(property, "default")) {
        if (!matchesType(*defaultValue, typeName)) {
            throw ClientError("Default for " + name + " must be " + typeName);
        }
        if (!allowedByEnum(*defaultValue, property)) {
            throw ClientError("Default for " + name + " must be in its enum");
        }
    }
    // Every permitted property type is scalar, so an array or object entry could never match a
    // value of the declared type.
    if (const json* entries = member(property, "enum")) {
        if (std::any_of(entries->begin(), entries->end(),
                        [](const json& entry) { return entry.is_array() || entry.is_object(); })) {
            throw ClientError("Property enum must contain only scalar values");
        }
    }
}

}  // namespace

bool isBoolean(const nlohmann::json& value) {
    return value.is_boolean();
}

// An unknown type name matches nothing.
bool matchesType(const nlohmann::json& value, std::string_view type) {
    if (type == "string") {
        return value.is_string();
    }
    if (type == "boolean") {
        return value.is_boolean();
    }
    if (type == "null") {
        return value.is_null();
    }
    if (type == "number") {
        return value.is_number() &&
               (!value.is_number_float() || std::isfinite(value.get<double>()));
    }
    if (type == "integer") {
        // The first test covers signed and unsigned storage. A float also passes when it has no
        // fraction, so 3.0 is an integer and 3.5 is not.
        return value.is_number_integer() ||
               (value.is_number_float() && integralFloat(value.get<double>()));
    }
    return false;
}

bool equalJSON(const nlohmann::json& a, const nlohmann::json& b) {
    if (a.is_null() || b.is_null()) {
        return a.is_null() && b.is_null();
    }
    // Handling null and booleans before the other kinds means that a mixed pair is unequal with no
    // conversion: true does not equal 1.
    if (a.is_boolean() || b.is_boolean()) {
        return a.is_boolean() && b.is_boolean() && a.get<bool>() == b.get<bool>();
    }
    if (a.is_number() && b.is_number()) {
        return equalNumbers(a, b);
    }
    if (a.is_string() && b.is_string()) {
        return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    }
    if (a.is_object() && b.is_object()) {
        // With equal sizes, finding each key of one object in the other proves that the key sets
        // are the same, so one pass is enough. Member order plays no part.
        if (a.size() != b.size()) {
            return false;
        }
        for (const auto& item : a.items()) {
            const json* other = member(b, item.key());
            if (!other || !equalJSON(item.value(), *other)) {
                return false;
            }
        }
        return true;
    }
    return false;
}

bool validIdentifier(std::string_view name) {
    // A name has 1 to 40 characters, and a leading digit is allowed. The explicit ASCII ranges
    // keep the result independent of the locale.
    return !name.empty() && name.size() <= 40 && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_';
    });
}

void validateSchema(const nlohmann::json& schema) {
    // If the schema is not an object or has an unsupported keyword, both lookups below stay null,
    // so every shape error ends in the same message.
    bool flat = schema.is_object() &&
                onlyMembers(schema, {"type", "description", "title", "enum", "properties",
                                     "required", "additionalProperties"});
    const json* type = flat ? member(schema, "type") : nullptr;
    const json* additional = flat ? member(schema, "additionalProperties") : nullptr;
    if (!type || *type != "object" || !additional || !additional->is_boolean() ||
        additional->get<bool>()) {
        throw ClientError(
            "Input schema must be a flat object with additionalProperties false and only "
            "supported keywords");
    }
    // An enum at this level lists whole inputs, so its entries may be objects, which checkProperty
    // refuses for a single property.
    checkAnnotations(schema);

    const json* properties = member(schema, "properties");
    if (properties && !properties->is_object()) {
        throw ClientError("Schema properties must be an object");
    }
    if (properties) {
        for (const auto& [name, property] : properties->items()) {
            checkProperty(name, property);
        }
    }

    if (const json* required = member(schema, "required")) {
        std::set<std::string> seen;
        // The string test must come before the reference is taken. Inserting into the set fails on
        // a repeat, so ["text","text"] is refused at its second entry. Without declared properties
        // only an empty list passes.
        bool valid = required->is_array() &&
                     std::all_of(required->begin(), required->end(), [&](const json& name) {
                         return name.is_string() && properties &&
                                properties->contains(name.get_ref<const std::string&>()) &&
                                seen.insert(name.get<std::string>()).second;
                     });
        if (!valid) {
            throw ClientError("Schema required must list declared properties without duplicates");
        }
    }
}

void validateInput(const nlohmann::json& input, const nlohmann::json& schema) {
    // The schema must already have passed validateSchema, because the names and types below are
    // read without checks. Missing properties are reported before unexpected ones, and no default
    // is filled in here, so a required property must be supplied even if it declares one.
    if (const json* required = member(schema, "required")) {
        for (const json& name : *required) {
            const std::string& text = name.get_ref<const std::string&>();
            if (!input.contains(text)) {
                throw ClientError("Missing required input property: " + text);
            }
        }
    }
    const json* properties = member(schema, "properties");
    for (const auto& [name, value] : input.items()) {
        // A schema without properties accepts only an empty input, since each member is then
        // unexpected.
        const json* property = properties ? member(*properties, name) : nullptr;
        if (!property) {
            throw ClientError("Unexpected input property: " + name);
        }
        const std::string& type = property->at("type").get_ref<const std::string&>();
        if (!matchesType(value, type)) {
            throw ClientError("Input " + name + " must be " + type);
        }
        if (!allowedByEnum(value, *property)) {
            throw ClientError("Input " + name + " is not in its enum");
        }
    }
    // Here the input is compared as a whole with the schema's own enum, after its members have
    // passed one by one.
    if (!allowedByEnum(input, schema)) {
        throw ClientError("Input is not in its enum");
    }
}

}  // namespace zellori::mcp
