// The tool's stateful text browser: the open page, what the model was last shown of it, and the
// operations behind the one tool (open a page, run a control, render the result).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zellori_mcp/http_client.h"
#include "zellori_mcp/page.h"
#include "zellori_mcp/page_delivery.h"

namespace zellori::mcp {

class Browser {
public:
    // `notify` writes one notification to the client (the server's output).
    Browser(bool fixed, std::optional<std::string> pageFile,
            std::function<void(const nlohmann::json&)> notify);

    bool fixed() const { return fixed_; }
    bool initialized() const { return initialized_; }
    void setInitialized() { initialized_ = true; }
    const std::optional<Page>& page() const { return page_; }

    // The tool definition, built afresh: with ZELLORI_MARKUP_IN_TOOL=1 and a page open its
    // description carries the page.
    nlohmann::json tool() const;

    // Runs one command line; returns the tool result.
    nlohmann::json keys(std::string_view line);
    // Runs one structured call ({"control":...}); returns the tool result.
    nlohmann::json call(const nlohmann::json& arguments);
    // Loads a page (built-in home or HTTP), validated, and makes it the open page.
    const Page& open(const std::string& uri, const std::optional<std::string>& sameOrigin);

    // Writes the page file (when one was given) to mirror the open page.
    void savePage() const;

private:
    void setPage(std::optional<Page> page);
    nlohmann::json runControl(const Control& control, const nlohmann::json& input);

    bool fixed_;
    HTTPClient http_;
    std::optional<std::string> pageFile_;
    bool initialized_ = false;
    PageDelivery delivery_;
    std::optional<Page> page_;
    std::function<void(const nlohmann::json&)> notify_;
};

}  // namespace zellori::mcp
