// The MCP side of the tool server: JSON-RPC 2.0 requests in, replies and notifications out, one
// request at a time, with the one tool served by the browser.
#pragma once

#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zellori_mcp/browser.h"

namespace zellori::mcp {

class ToolServer {
public:
    using Writer = std::function<void(const nlohmann::json&)>;

    // `write` sends one message; the browser's notifications must go through the same writer so
    // that they precede the reply of the call that caused them.
    ToolServer(Browser& browser, Writer write);

    void handleLine(std::string_view line);
    void handleOversizedLine();

private:
    void replyError(const nlohmann::json& id, int code, const std::string& message);
    nlohmann::json toolCall(const nlohmann::json& params);

    Browser& browser_;
    Writer write_;
};

}  // namespace zellori::mcp
