// How the one tool is checked, declared, injected and how its results reach Codex.
#include "zellori_codex/tool_presentation.h"

#include <gtest/gtest.h>

#include "zellori_codex/bridge_error.h"

namespace zellori::codex {
namespace {

using nlohmann::json;

// Shared by the tests below, which expect it to pass through unchanged under whichever key the
// output uses.
const json schema = {{"type", "object"}, {"properties", {{"keys", {{"type", "string"}}}}}};

TEST(OnlyToolTest, AcceptsExactlyOneZelloriToolWithAnObjectSchema) {
    // The extra member shows that the tool comes back whole, not reduced to the members that were
    // checked.
    json tool = {{"name", "zellori"}, {"inputSchema", schema}, {"extra", 1}};
    EXPECT_EQ(onlyTool({{"tools", {tool}}}), tool);

    // A valid tool beside another one is refused as well, since the count must be exactly one. The
    // last two cases hold the right name in the wrong shape: a bare string inside the array, and
    // the tool object where the array belongs.
    const json rejected[] = {
        json::object(),
        {{"tools", json::array()}},
        {{"tools", {tool, {{"name", "other"}, {"inputSchema", schema}}}}},
        {{"tools", {{{"name", "other"}, {"inputSchema", schema}}}}},
        {{"tools", {{{"name", "zellori"}, {"inputSchema", "object"}}}}},
        {{"tools", {{{"name", "zellori"}}}}},
        {{"tools", {"zellori"}}},
        {{"tools", tool}},
    };
    for (const json& result : rejected) {
        // Catches BridgeError alone, so a JSON type error raised by an oddly shaped input would
        // escape and fail the test.
        try {
            onlyTool(result);
            ADD_FAILURE() << "accepted " << result.dump();
        } catch (const BridgeError& error) {
            EXPECT_EQ(error.description(),
                      "The Zellori client must expose exactly one zellori tool.");
        }
    }
}

TEST(ToolDeclarationTest, StartSpecificationAndInjectedItemCarryTheDefinition) {
    json definition = {{"name", "zellori"}, {"description", "Browse."}, {"inputSchema", schema}};
    // Declared at the start, the tool is a flat object that keeps the name inputSchema.
    EXPECT_EQ(dynamicSpec(definition), json({{"type", "function"},
                                             {"name", "zellori"},
                                             {"description", "Browse."},
                                             {"inputSchema", schema}}));
    json function = {{"type", "function"},
                     {"name", "zellori"},
                     {"description", "Browse."},
                     {"parameters", schema},
                     {"strict", false}};
    // Injected, the same definition sits two lists deep: the item holds a namespace, which holds
    // the function. The schema is called parameters here.
    EXPECT_EQ(injection(definition), json({{"type", "additional_tools"},
                                           {"role", "developer"},
                                           {"tools",
                                            {{{"type", "namespace"},
                                              {"name", "functions"},
                                              {"description", ""},
                                              {"tools", {function}}}}}}));
}

TEST(ToolDeclarationTest, DescriptionFallbacksDifferBetweenStartAndInjection) {
    struct Case {
        json description;
        std::string startText;
        std::string injectedText;
    };
    // Null stands for a definition without a description, and 42 for one of the wrong type; both
    // get the fallback. An empty string is still a string, so it is kept.
    const Case cases[] = {
        {nullptr, "Open a Zellori page or use a control on the current page.", "Zellori"},
        {42, "Open a Zellori page or use a control on the current page.", "Zellori"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        json definition = {{"name", "zellori"}, {"inputSchema", schema}};
        // Leaves the member out for the null case, which tests absence instead of an explicit
        // null.
        if (!c.description.is_null()) {
            definition["description"] = c.description;
        }
        EXPECT_EQ(dynamicSpec(definition)["description"], c.startText) << c.description;
        // The indexes step through the injected item to its only namespace, then to the only
        // function in it.
        EXPECT_EQ(injection(definition)["tools"][0]["tools"][0]["description"], c.injectedText)
            << c.description;
    }
}

TEST(ToolOutputTest, ConvertsTextAndImagesAndDropsTheRest) {
    // Three of the seven elements survive, in their original order. The dropped ones are an
    // unknown type, a text that is a number, an image without a mimeType, and a bare string that
    // is no object.
    json result = {{"content",
                    {{{"type", "text"}, {"text", "page"}},
                     {{"type", "resource"}, {"resource", {{"uri", "x"}}}},
                     {{"type", "image"}, {"mimeType", "image/png"}, {"data", "AAAA"}},
                     {{"type", "text"}, {"text", 5}},
                     {{"type", "image"}, {"data", "AAAA"}},
                     "text",
                     {{"type", "text"}, {"text", "b/c"}}}}};
    EXPECT_EQ(toolOutput(result),
              json({{"success", true},
                    {"contentItems",
                     {{{"type", "inputText"}, {"text", "page"}},
                      {{"type", "inputImage"}, {"imageUrl", "data:image/png;base64,AAAA"}},
                      {{"type", "inputText"}, {"text", "b/c"}}}}}));
}

TEST(ToolOutputTest, OnlyABooleanTrueIsErrorFails) {
    struct Case {
        json result;
        bool success;
    };
    json text = {{{"type", "text"}, {"text", "x"}}};
    // The string "true" does not count as an error, and neither does a missing isError. The last
    // case shows that the flag is honoured even when content is unusable.
    const Case cases[] = {
        {{{"content", text}, {"isError", true}}, false},
        {{{"content", text}, {"isError", false}}, true},
        {{{"content", text}, {"isError", "true"}}, true},
        {{{"content", text}}, true},
        {{{"content", "x"}, {"isError", true}}, false},
    };
    for (const Case& c : cases) {
        json output = toolOutput(c.result);
        EXPECT_EQ(output["success"], c.success) << c.result.dump();
    }
    // A failed call still delivers its text, so the reason for the failure is not lost.
    EXPECT_EQ(toolOutput({{"content", text}, {"isError", true}})["contentItems"],
              json({{{"type", "inputText"}, {"text", "x"}}}));
    // Content that is no array gives an empty list, not a missing or null member.
    EXPECT_EQ(toolOutput({{"content", "x"}})["contentItems"], json::array());
}

}  // namespace
}  // namespace zellori::codex
