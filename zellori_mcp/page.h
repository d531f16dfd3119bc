// The parsed hypermedia page and its controls, and the reading of a page document into them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zellori::mcp {

struct Control {
    std::string name;
    std::string kind;  // "query" or "mutation"
    std::string description;
    std::string href;
    nlohmann::json schema;  // the control's inputSchema, unchanged
};

struct Page {
    std::string uri;  // exactly the text the page was requested with
    std::string origin;
    std::string markdown;
    std::vector<nlohmann::json> images;  // each {"type":"image","mimeType":M,"data":D}
    std::vector<Control> controls;
    // Present only when the document had ordered content blocks, each normalised to a text or
    // an image block.
    std::optional<std::vector<nlohmann::json>> content;

    const Control* control(std::string_view name) const;
};

// Reads and validates a page document (the body of a page GET). Throws a ClientError with the
// first rule that fails, or the JSON parser's error for a body that is not JSON.
Page parsePage(std::string_view data, const std::string& uri, const std::string& origin);

}  // namespace zellori::mcp
