// The flat JSON-schema subset that a control declares for its input, and the shared value tests.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace zellori::mcp {

bool isBoolean(const nlohmann::json& value);

// "string", "boolean", "null", "number" (finite, never a boolean), "integer" (a finite number
// without fractional part: 5 and 5.0 both pass); any other type name never matches.
bool matchesType(const nlohmann::json& value, std::string_view type);

// null equals null; numbers by value (1 equals 1.0) and never a boolean with a non-boolean;
// texts when identical; objects member by member; everything else, lists included, is unequal.
bool equalJSON(const nlohmann::json& a, const nlohmann::json& b);

// 1 to 40 bytes, each an ASCII letter, digit or underscore.
bool validIdentifier(std::string_view name);

// Accepts a control's input schema or throws a ClientError naming what is wrong.
void validateSchema(const nlohmann::json& schema);

// Accepts an input object for a schema that passed validateSchema, or throws a ClientError.
void validateInput(const nlohmann::json& input, const nlohmann::json& schema);

}  // namespace zellori::mcp
