/*
 * Answers one JSON-RPC line at a time through the writer it was given. handleLine checks in
 * stages, and the order matters: the text must parse before the envelope is examined, and a
 * message without an id is dropped before ids are validated. Tool calls pass through toolCall to
 * the browser, whose exceptions become results. The browser is held by reference and has to
 * outlive the server.
 */
#include "zellori_mcp/tool_server.h"

#include "zellori_mcp/client_error.h"
#include "zellori_mcp/input_schema.h"

namespace zellori::mcp {
namespace {

using nlohmann::json;

constexpr char defaultProtocolVersion[] = "2025-06-18";

bool validId(const json& id) {
    return id.is_string() || id.is_null() || matchesType(id, "number");
}

}  // namespace

ToolServer::ToolServer(Browser& browser, Writer write)
    : browser_(browser), write_(std::move(write)) {}

void ToolServer::replyError(const json& id, int code, const std::string& message) {
    write_(json{{"error", {{"code", code}, {"message", message}}}, {"id", id}, {"jsonrpc", "2.0"}});
}

// The line is not parsed, so its id is unknown and the reply carries null.
void ToolServer::handleOversizedLine() {
    replyError(nullptr, -32600, "Request exceeds 64 KiB");
}

void ToolServer::handleLine(std::string_view line) {
    json request = json::parse(line, nullptr, false);
    if (request.is_discarded()) {
        replyError(nullptr, -32700, "Parse error");
        return;
    }
    // The object test comes first because value throws on other JSON types; an absent jsonrpc
    // reads as null and fails the comparison.
    if (!request.is_object() || request.value("jsonrpc", json()) != "2.0" ||
        !request.contains("method") || !request["method"].is_string()) {
        // The id is echoed before validId sees it, so [1] comes back unchanged.
        replyError(request.is_object() ? request.value("id", json()) : json(), -32600,
                   "Invalid Request");
        return;
    }
    const std::string& method = request["method"].get_ref<const std::string&>();
    // A null id still counts as a request and is answered; only a missing one makes a
    // notification, which gets no reply even if its method is unknown.
    if (!request.contains("id")) {
        if (method == "notifications/initialized") {
            browser_.setInitialized();
        }
        return;
    }
    const json& id = request["id"];
    if (!validId(id)) {
        replyError(nullptr, -32600, "Invalid request id");
        return;
    }
    json params = request.contains("params") && request["params"].is_object() ? request["params"]
                                                                              : json::object();
    json result;
    if (method == "initialize") {
        json version = params.value("protocolVersion", json());
        result = {{"capabilities",
                   {{"tools", browser_.fixed() ? json::object() : json{{"listChanged", true}}}}},
                  {"protocolVersion", version.is_string() ? version : defaultProtocolVersion},
                  {"serverInfo", {{"name", "ZelloriClient"}, {"version", "1.0.0"}}}};
    } else if (method == "ping") {
        result = json::object();
    } else if (method == "tools/list") {
        result = {{"tools", json::array({browser_.tool()})}};
    } else if (method == "tools/call") {
        if (params.value("name", json()) != "zellori") {
            replyError(id, -32602, "Unknown tool; only zellori is available");
            return;
        }
        result = toolCall(params);
    } else {
        replyError(id, -32601, "Method not found: " + method);
        return;
    }
    write_(json{{"id", id}, {"jsonrpc", "2.0"}, {"result", result}});
}

// Failures here are reported as a result with isError, not as a JSON-RPC error, so handleLine
// sends them like any other result.
json ToolServer::toolCall(const json& params) {
    try {
        auto arguments = params.find("arguments");
        if (arguments == params.end() || !arguments->is_object()) {
            throw ClientError("Tool arguments must be an object");
        }
        // A string under keys takes precedence over the other arguments, which are then ignored;
        // any other type goes on to call.
        auto keys = arguments->find("keys");
        if (keys != arguments->end() && keys->is_string()) {
            return browser_.keys(keys->get_ref<const std::string&>());
        }
        return browser_.call(*arguments);
    } catch (const std::exception& error) {
        return json{{"content", {{{"text", error.what()}, {"type", "text"}}}}, {"isError", true}};
    }
}

}  // namespace zellori::mcp
