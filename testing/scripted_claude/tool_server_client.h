// One MCP server of an MCP configuration, started as a child on pipes and spoken to as an MCP
// client does: newline-delimited JSON-RPC requests, with the notifications in between skipped.
#pragma once

#include <sys/types.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/file_descriptor.h"

namespace zellori::scripted {

// The server could not be started, or stopped answering.
class ToolServerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ToolServerClient {
public:
    // Starts `command` with `arguments`, this process's environment plus `environment`, standard
    // error discarded (the real tool keeps MCP servers' diagnostics out of its output).
    ToolServerClient(const std::string& command, const std::vector<std::string>& arguments,
                     const std::map<std::string, std::string>& environment);
    ToolServerClient(const ToolServerClient&) = delete;
    ToolServerClient& operator=(const ToolServerClient&) = delete;
    // Ends the server if finish() was not called.
    ~ToolServerClient();

    pid_t pid() const { return pid_; }

    // The `result` of the reply; a JSON-RPC error becomes a ToolServerError with its message.
    nlohmann::json request(const std::string& method, const nlohmann::json& params);
    void notify(const std::string& method, const nlohmann::json& params);

    // Closes the server's standard input, which ends an MCP stdio server, and waits for it;
    // one that outlives a grace period gets SIGTERM, then SIGKILL. Returns the exit status, or
    // 128 + the signal number.
    int finish();

private:
    void send(const nlohmann::json& message);
    std::string readLine();

    pid_t pid_ = -1;
    FileDescriptor input_;
    FileDescriptor output_;
    std::string buffer_;
    int lastId_ = 0;
    bool finished_ = false;
    int status_ = 0;
};

}  // namespace zellori::scripted
