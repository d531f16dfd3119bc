// The one-line command language of the tool: ":o <uri>" opens a page, ":<control> ..." runs a
// control of the open page with "--name=value" options and positional arguments. Texts are
// measured and cut in user-perceived characters throughout.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zellori_mcp/page.h"

namespace zellori::mcp {

// Turns one command line into the structured call it stands for ({"control":"go",...} or
// {"control":name,"input":{...}}, with "uri" added for a control in fixed mode). Throws a
// ClientError; the help in its messages describes `page`.
nlohmann::json parseCommandLine(std::string_view line, const Page* page, bool fixed);

// Converts an argument text by the property schema's type ("integer", "number", "boolean";
// anything else stays text). Throws a ClientError for a malformed value.
nlohmann::json typed(std::string_view text, const nlohmann::json& propertySchema);

struct QuotedLiteral {
    std::string text;   // the decoded string
    size_t length = 0;  // bytes the literal spans, both quotes included (whole characters)
};

// A JSON string literal at the start of `text`, or nothing.
std::optional<QuotedLiteral> quoted(std::string_view text);

// The names a control's positional arguments fill, in order.
std::vector<std::string> commandFields(const Control& control);

// The "## Commands" block: the ":o" line and one line per control of the page.
std::string commandHelp(const Page* page);

}  // namespace zellori::mcp
