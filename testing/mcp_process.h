// The built zellori-mcp on pipes, spoken to as an MCP client would: requests by id, with the
// notifications that arrive before each reply kept aside.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "testing/child_process.h"

namespace zellori::testing {

class MCPProcess {
public:
    explicit MCPProcess(std::vector<std::string> arguments = {}, ChildOptions options = {})
        : child_(withProgram(std::move(arguments)), options) {}

    ChildProcess& child() { return child_; }

    // Sends a request and returns its reply; notifications before it are collected.
    nlohmann::json request(const std::string& method,
                           const nlohmann::json& params = nlohmann::json::object()) {
        int id = ++lastId_;
        send({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
        for (;;) {
            std::optional<std::string> line = child_.readLine();
            if (!line) {
                ADD_FAILURE() << "no reply to " << method << "; stderr: " << child_.standardError();
                return nullptr;
            }
            nlohmann::json message = nlohmann::json::parse(*line);
            if (!message.contains("id")) {
                notifications.push_back(message);
                continue;
            }
            EXPECT_EQ(message["id"], id);
            return message;
        }
    }

    void send(const nlohmann::json& message) { child_.write(message.dump() + "\n"); }

    void initialize() {
        request("initialize");
        send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
    }

    // The result of a tool call with one command line.
    nlohmann::json keys(const std::string& line) {
        return request("tools/call", {{"name", "zellori"}, {"arguments", {{"keys", line}}}})
            .value("result", nlohmann::json());
    }

    // The text items of a tool result joined, for assertions on wording.
    static std::string text(const nlohmann::json& result) {
        std::string joined;
        for (const nlohmann::json& item : result.value("content", nlohmann::json::array())) {
            if (item["type"] == "text") {
                joined += item["text"].get<std::string>();
            }
        }
        return joined;
    }

    std::vector<nlohmann::json> notifications;

private:
    static std::vector<std::string> withProgram(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), builtProgram("zellori-mcp").string());
        return arguments;
    }

    ChildProcess child_;
    int lastId_ = 0;
};

}  // namespace zellori::testing
