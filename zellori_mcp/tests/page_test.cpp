/*
 * Exercises parsePage, which takes the page text, its URI and its origin and returns a Page or
 * throws. control() and page() build a valid control and a valid document, into which a test
 * merges the fields it wants to change; failure() serializes a document, parses it and returns the
 * error text. The tests cover the refusals, the JSON reader's own errors, and the two ways a
 * page's text and images come about.
 */
#include <gtest/gtest.h>

#include "zellori_mcp/client_error.h"
#include "zellori_mcp/page.h"

namespace zellori::mcp {
namespace {

using nlohmann::json;

const std::string origin = "https://example.com";
const std::string png = "iVBORw0KGgo=";

// extra is merged last, so its keys replace the defaults here or add new ones. Without it the
// control is valid on a page of the origin above.
json control(const std::string& name, json extra = json::object()) {
    json object = {{"name", name},
                   {"kind", "query"},
                   {"description", "d"},
                   {"href", origin + "/x"},
                   {"inputSchema", {{"type", "object"}, {"additionalProperties", false}}}};
    object.update(extra);
    return object;
}

json page(json extra = json::object()) {
    json object = {{"version", 1}, {"markdown", "# Hi"}, {"controls", json::array()}};
    object.update(extra);
    return object;
}

// Returns an empty string for an accepted document. Only ClientError is caught, so an exception of
// the JSON reader would fail the test as unexpected.
std::string failure(const json& document) {
    try {
        parsePage(document.dump(), origin + "/p", origin);
        return "";
    } catch (const ClientError& error) {
        return error.what();
    }
}

TEST(ParsePage, RefusesEachBrokenRuleWithItsMessage) {
    const std::string invalidPage =
        "Invalid page: expected version 1, markdown, and at most 32 controls";
    const std::string invalidControl =
        "Invalid control: expected unique name (not go), kind, description, href, and "
        "inputSchema";
    // One more than the limit of 32, with distinct names and otherwise valid controls, so that the
    // count alone can cause the refusal.
    json controls33 = json::array();
    for (int i = 0; i < 33; ++i) {
        controls33.push_back(control("c" + std::to_string(i)));
    }
    // In nlohmann/json a braced list becomes an object when every element is a pair starting with
    // a string, and an array otherwise: {1} is an array holding a number, {{"type", "video"}} an
    // object. Most rows change one field of a valid document, which ties the message to its rule.
    // The version rows show that neither a string, a bool nor 1.5 passes for the number 1.
    const std::pair<json, std::string> cases[] = {
        {json::array(), invalidPage},
        {page({{"version", 2}}), invalidPage},
        {page({{"version", "1"}}), invalidPage},
        {page({{"version", true}}), invalidPage},
        {page({{"version", 1.5}}), invalidPage},
        {json{{"version", 1}, {"controls", json::array()}}, invalidPage},
        {page({{"controls", controls33}}), invalidPage},
        {page({{"controls", {1}}}), invalidPage},
        {json{{"version", 1}, {"content", {1}}, {"controls", json::array()}}, invalidPage},
        {page({{"controls", {json::object()}}}), invalidControl},
        {page({{"controls", {control("go")}}}), invalidControl},
        {page({{"controls", {control("a"), control("a")}}}), invalidControl},
        {page({{"controls", {control(std::string(41, 'a'))}}}), invalidControl},
        {page({{"controls", {control("a-b")}}}), invalidControl},
        {page({{"controls", {control("a", {{"kind", "action"}})}}}), invalidControl},
        {page({{"controls", {control("a", {{"inputSchema", "x"}})}}}), invalidControl},
        {page({{"controls", {control("a", {{"href", "https://other.com/x"}})}}}),
         "URI must have the same origin as the open page"},
        {page({{"controls", {control("a", {{"href", "/x"}})}}}),
         "Invalid URI (credentials and fragments are not allowed)"},
        {page({{"controls", {control("a", {{"inputSchema", {{"type", "object"}}}})}}}),
         "Input schema must be a flat object with additionalProperties false and only "
         "supported keywords"},
        {page({{"images", json::object()}}), "Page images must be an array"},
        {page({{"images", {1}}}), "Page images must be an array"},
        {page({{"images", {{{"mimeType", "image/gif"}, {"data", png}}}}}),
         "Invalid page image: expected base64 PNG, JPEG, or WebP"},
        {page({{"images", {{{"mimeType", "image/png"}, {"data", "iVBO\nRw0KGgo="}}}}}),
         "Invalid page image: expected base64 PNG, JPEG, or WebP"},
        {page({{"images", {json::object()}}}),
         "Invalid page image: expected base64 PNG, JPEG, or WebP"},
        {page({{"content", {1}}}), "Page content must be an ordered array"},
        {page({{"content", {json::object()}}}), "Unsupported page content block"},
        {page({{"content", {{{"type", "video"}}}}}), "Unsupported page content block"},
        {page({{"content", {{{"type", "text"}, {"text", 3}}}}}), "Text content requires text"},
        {page({{"content", {{{"type", "image"}, {"mimeType", "image/png"}, {"data", "%%"}}}}}),
         "Image content requires base64 PNG, JPEG, or WebP"},
        // Images are checked even when content replaces them.
        {page({{"images", {1}}, {"content", json::array()}}), "Page images must be an array"},
    };
    for (const auto& [document, message] : cases) {
        EXPECT_EQ(failure(document), message) << document.dump();
    }
}

TEST(ParsePage, ParseErrorsComeFromTheJSONReader) {
    // EXPECT_THROW also passes for types derived from std::exception, so these lines alone do not
    // show which kind was thrown; the block below rules out ClientError for the scalar.
    EXPECT_THROW(parsePage("{", "u", "o"), std::exception);
    EXPECT_THROW(parsePage("1", "u", "o"), std::exception);
    try {
        parsePage("1", "u", "o");
    } catch (const ClientError&) {
        FAIL() << "a bare scalar is a parse error, not a page rule";
    } catch (const std::exception&) {
    }
}

TEST(ParsePage, BuildsThePageFromMarkdownAndImages) {
    json controls = json::array();
    for (int i = 0; i < 32; ++i) {
        controls.push_back(control("c" + std::to_string(i)));
    }
    // Version 1.0 equals 1 and is accepted, and 32 controls is exactly the limit. The document's
    // own uri has no effect: the page's uri comes from the argument.
    json document = page({{"version", 1.0},
                          {"uri", "ignored"},
                          {"controls", controls},
                          {"images", {{{"mimeType", "image/png"}, {"data", png}, {"x", 1}}}}});
    Page parsed = parsePage(document.dump(), "https://example.com/p?q=1", origin);
    EXPECT_EQ(parsed.uri, "https://example.com/p?q=1");
    EXPECT_EQ(parsed.origin, origin);
    EXPECT_EQ(parsed.markdown, "# Hi");
    ASSERT_EQ(parsed.images.size(), 1u);
    // The image is rebuilt from mimeType and data with a type added, so the unknown key x is gone.
    EXPECT_EQ(parsed.images[0],
              (json{{"type", "image"}, {"mimeType", "image/png"}, {"data", png}}));
    EXPECT_EQ(parsed.controls.size(), 32u);
    EXPECT_EQ(parsed.controls[3].name, "c3");
    EXPECT_FALSE(parsed.content);

    // Empty markdown and an empty control list are valid; it is the absence of markdown that the
    // refusal test counts as an error.
    Page empty = parsePage(R"({"version":1,"markdown":"","controls":[]})", "u", origin);
    EXPECT_EQ(empty.markdown, "");
    EXPECT_TRUE(empty.controls.empty());
}

TEST(ParsePage, ContentReplacesMarkdownAndImages) {
    // The document has markdown and a PNG as well, so the test shows that content wins over both
    // rather than being added to them.
    json document = page({{"images", {{{"mimeType", "image/png"}, {"data", png}}}},
                          {"content",
                           {{{"type", "text"}, {"text", "one"}, {"extra", true}},
                            {{"type", "image"}, {"mimeType", "image/jpeg"}, {"data", "AAAA"}},
                            {{"type", "text"}, {"text", "two"}}}}});
    Page parsed = parsePage(document.dump(), "u", origin);
    // Text blocks are joined by a blank line, and the image between them leaves no trace in the
    // markdown.
    EXPECT_EQ(parsed.markdown, "one\n\ntwo");
    ASSERT_EQ(parsed.images.size(), 1u);
    EXPECT_EQ(parsed.images[0]["mimeType"], "image/jpeg");
    // ASSERT ends the test here if content is missing, because the next line dereferences the
    // optional.
    ASSERT_TRUE(parsed.content);
    EXPECT_EQ(json(*parsed.content), json::parse(R"([{"type":"text","text":"one"},
                  {"type":"image","mimeType":"image/jpeg","data":"AAAA"},
                  {"type":"text","text":"two"}])"));
}

}  // namespace
}  // namespace zellori::mcp
