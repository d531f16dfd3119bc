/*
 * Translates between the tool listing and call results of a Zellori client and the JSON shapes
 * that Codex takes. A definition accepted by onlyTool can go to dynamicSpec or injection, which
 * both read its inputSchema without checking, so that validation has to come first. Call results
 * take a separate path through toolOutput, which skips unusable elements instead of throwing. The
 * functions share no state and return new values.
 */
#include "zellori_codex/tool_presentation.h"

#include <string>

#include "zellori_codex/bridge_error.h"

namespace zellori::codex {
namespace {

using nlohmann::json;

// Also false when object is not a JSON object, because find then returns end().
bool isString(const json& object, const char* member) {
    auto found = object.find(member);
    return found != object.end() && found->is_string();
}

std::string description(const json& definition, const char* fallback) {
    // The check must come first: indexing a const object with a missing key is undefined
    // behaviour. An empty description passes it and is not replaced.
    return isString(definition, "description") ? definition["description"].get<std::string>()
                                               : fallback;
}

}  // namespace

json onlyTool(const json& toolsListResult) {
    auto tools = toolsListResult.find("tools");
    // The size test also guards front(), which must not be called on an empty array.
    if (tools != toolsListResult.end() && tools->is_array() && tools->size() == 1) {
        const json& tool = tools->front();
        // value() throws on anything but an object, so the type is tested first. A missing name
        // yields null, which does not equal "zellori".
        if (tool.is_object() && tool.value("name", json()) == "zellori" &&
            tool.contains("inputSchema") && tool["inputSchema"].is_object()) {
            return tool;
        }
    }
    throw BridgeError("The Zellori client must expose exactly one zellori tool.");
}

json dynamicSpec(const json& definition) {
    return {{"type", "function"},
            {"name", "zellori"},
            {"description",
             description(definition, "Open a Zellori page or use a control on the current page.")},
            {"inputSchema", definition["inputSchema"]}};
}

json injection(const json& definition) {
    json function = {{"type", "function"},
                     {"name", "zellori"},
                     {"description", description(definition, "Zellori")},
                     {"parameters", definition["inputSchema"]},
                     {"strict", false}};
    // The explicit array calls here and below guarantee a list of one. Plain braces around a
    // single JSON value may be taken as a copy of that value.
    json space = {{"type", "namespace"},
                  {"name", "functions"},
                  {"description", ""},
                  {"tools", json::array({function})}};
    return {{"type", "additional_tools"}, {"role", "developer"}, {"tools", json::array({space})}};
}

json toolOutput(const json& toolsCallResult) {
    json items = json::array();
    auto content = toolsCallResult.find("content");
    if (content != toolsCallResult.end() && content->is_array()) {
        for (const json& element : *content) {
            // A stray string or number in the list is skipped here, before value() could throw on
            // it.
            if (!element.is_object()) {
                continue;
            }
            // Kept as JSON instead of being converted to a string, so a missing or numeric type
            // simply matches neither branch.
            json type = element.value("type", json());
            if (type == "text" && isString(element, "text")) {
                items.push_back({{"type", "inputText"}, {"text", element["text"]}});
            } else if (type == "image" && isString(element, "mimeType") &&
                       isString(element, "data")) {
                // The image travels inline as a data URL: image/png with data AAAA becomes
                // "data:image/png;base64,AAAA". The data is joined on as received, without being
                // decoded.
                items.push_back(
                    {{"type", "inputImage"},
                     {"imageUrl", "data:" + element["mimeType"].get<std::string>() + ";base64," +
                                      element["data"].get<std::string>()}});
            }
        }
    }
    auto isError = toolsCallResult.find("isError");
    // Testing for a boolean first keeps get<bool>() from throwing on a value such as the string
    // "true", which counts as no failure.
    bool failed = isError != toolsCallResult.end() && isError->is_boolean() && isError->get<bool>();
    return {{"success", !failed}, {"contentItems", std::move(items)}};
}

}  // namespace zellori::codex
