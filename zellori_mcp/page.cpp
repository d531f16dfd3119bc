/*
 * Turns the JSON text of a page into a Page, or throws at the first part that breaks the rules, so
 * a caller never gets a half-checked page. The outer shape is tested first, then controls, images
 * and content blocks in turn. Images and blocks are rebuilt from their known members, so extra
 * members in the input are dropped.
 */
#include "zellori_mcp/page.h"

#include <set>
#include <stdexcept>
#include <utility>

#include "common/base64.h"
#include "zellori_mcp/client_error.h"
#include "zellori_mcp/input_schema.h"
#include "zellori_mcp/origin_policy.h"

namespace zellori::mcp {
namespace {

using nlohmann::json;

bool isListOfObjects(const json& value) {
    if (!value.is_array()) {
        return false;
    }
    for (const json& entry : value) {
        if (!entry.is_object()) {
            return false;
        }
    }
    return true;
}

// Callers test a member with this before reading it with [], because on a const json object []
// with a missing key is undefined behaviour.
bool isText(const json& object, const char* member) {
    auto it = object.find(member);
    return it != object.end() && it->is_string();
}

// An image object or image block with an accepted type and decodable data, normalised.
std::optional<json> normalisedImage(const json& object) {
    if (!isText(object, "mimeType") || !isText(object, "data")) {
        return std::nullopt;
    }
    const std::string& mimeType = object["mimeType"].get_ref<const std::string&>();
    if (mimeType != "image/png" && mimeType != "image/jpeg" && mimeType != "image/webp") {
        return std::nullopt;
    }
    const std::string& data = object["data"].get_ref<const std::string&>();
    // Decoding serves only as a test; the page keeps the base64 text itself.
    if (!decodeBase64(data)) {
        return std::nullopt;
    }
    return json{{"type", "image"}, {"mimeType", mimeType}, {"data", data}};
}

// The caller passes the same set of names for all controls of a page, which is how a duplicate is
// noticed: the second control with a name finds it already there.
Control parseControl(const json& object, const std::string& origin, std::set<std::string>& names) {
    static const ClientError invalid(
        "Invalid control: expected unique name (not go), kind, description, href, and "
        "inputSchema");
    if (object.empty() || !isText(object, "name")) {
        throw invalid;
    }
    const std::string& name = object["name"].get_ref<const std::string&>();
    if (!validIdentifier(name) || names.contains(name) || !isText(object, "kind") ||
        (object["kind"] != "query" && object["kind"] != "mutation") ||
        !isText(object, "description") || !isText(object, "href") ||
        !object.contains("inputSchema") || !object["inputSchema"].is_object()) {
        throw invalid;
    }
    names.insert(name);
    Control control{name, object["kind"], object["description"], object["href"],
                    object["inputSchema"]};
    // The policy check needs a scheme and a host, so a relative href is refused, as is one outside
    // the page's origin.
    OriginPolicy::check(control.href, origin);
    validateSchema(control.schema);
    return control;
}

json normalisedBlock(const json& block) {
    if (block.empty() || !isText(block, "type")) {
        throw ClientError("Unsupported page content block");
    }
    const std::string& type = block["type"].get_ref<const std::string&>();
    if (type == "text") {
        if (!isText(block, "text")) {
            throw ClientError("Text content requires text");
        }
        return json{{"type", "text"}, {"text", block["text"]}};
    }
    if (type == "image") {
        std::optional<json> image = normalisedImage(block);
        if (!image) {
            throw ClientError("Image content requires base64 PNG, JPEG, or WebP");
        }
        return *image;
    }
    throw ClientError("Unsupported page content block");
}

}  // namespace

// The pointer leads into the controls list of this page, so it is valid only while the page lives
// and that list is unchanged. The result is null when no control has the name.
const Control* Page::control(std::string_view name) const {
    for (const Control& control : controls) {
        if (control.name == name) {
            return &control;
        }
    }
    return nullptr;
}

Page parsePage(std::string_view data, const std::string& uri, const std::string& origin) {
    json document = json::parse(data);
    // Valid JSON such as 5 or "text" ends here with a runtime_error, not a ClientError; malformed
    // JSON has already thrown from the parser.
    if (!document.is_object() && !document.is_array()) {
        throw std::runtime_error("JSON text did not start with array or object");
    }
    // Version 1.0 passes like 1, but "1" and true do not. The tests rely on short-circuiting: each
    // member is known to exist before it is read. Either a markdown text or a content list is
    // enough here.
    if (!document.is_object() || !document.contains("version") ||
        !matchesType(document["version"], "integer") || document["version"] != 1 ||
        !(isText(document, "markdown") ||
          (document.contains("content") && isListOfObjects(document["content"]))) ||
        !document.contains("controls") || !isListOfObjects(document["controls"]) ||
        document["controls"].size() > 32) {
        throw ClientError("Invalid page: expected version 1, markdown, and at most 32 controls");
    }

    Page page{uri, origin, "", {}, {}, std::nullopt};
    // Starting with "go" in the set makes a control of that name fail as a duplicate.
    std::set<std::string> names{"go"};
    for (const json& object : document["controls"]) {
        page.controls.push_back(parseControl(object, origin, names));
    }

    // Images are checked even when content follows and replaces them, so one bad entry here fails
    // the whole page.
    if (document.contains("images")) {
        if (!isListOfObjects(document["images"])) {
            throw ClientError("Page images must be an array");
        }
        for (const json& object : document["images"]) {
            std::optional<json> image = object.empty() ? std::nullopt : normalisedImage(object);
            if (!image) {
                throw ClientError("Invalid page image: expected base64 PNG, JPEG, or WebP");
            }
            page.images.push_back(std::move(*image));
        }
    }

    if (!document.contains("content")) {
        page.markdown = document["markdown"];
        return page;
    }
    // Still needed after the first test, which a page with a markdown text passes whatever its
    // content is.
    if (!isListOfObjects(document["content"])) {
        throw ClientError("Page content must be an ordered array");
    }
    // Content takes over from here: the top-level images are discarded and the top-level markdown
    // is not used. An empty content list leaves page.content set but empty, unlike a page without
    // content, where it stays nullopt.
    page.images.clear();
    page.content.emplace();
    bool firstText = true;
    for (const json& block : document["content"]) {
        json normalised = normalisedBlock(block);
        if (normalised["type"] == "text") {
            // Joins the texts with a blank line and skips images: "a", an image, "b" gives
            // "a\n\nb". The flag, not an empty markdown, marks the first text, so "" followed by
            // "b" gives "\n\nb".
            if (!std::exchange(firstText, false)) {
                page.markdown += "\n\n";
            }
            page.markdown += normalised["text"].get_ref<const std::string&>();
        } else {
            // Copied, because the block itself is moved into the ordered content just below.
            page.images.push_back(normalised);
        }
        page.content->push_back(std::move(normalised));
    }
    return page;
}

}  // namespace zellori::mcp
