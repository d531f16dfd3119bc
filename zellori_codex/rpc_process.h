// One child spoken to over newline-delimited JSON-RPC on its standard input and output.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/file_descriptor.h"
#include "zellori_codex/child_processes.h"
#include "zellori_codex/error_forwarder.h"
#include "zellori_codex/process_environment.h"

namespace zellori::codex {

// The largest message (and unread buffer) accepted from a child.
inline constexpr size_t maximumMessageSize = 33554432;

// The text of a JSON-RPC error: an object's string "message", "RPC request failed" for an
// object without one, the plain text of anything else.
std::string message(const nlohmann::json& error);

class RPCProcess {
public:
    // Starts the child in `workingDirectory` with exactly `environment`.
    RPCProcess(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
               const Environment& environment, const std::filesystem::path& workingDirectory,
               ChildProcesses& registry = ChildProcesses::shared());
    RPCProcess(const RPCProcess&) = delete;
    RPCProcess& operator=(const RPCProcess&) = delete;
    // Shuts the child down if that has not happened yet.
    ~RPCProcess();

    // Writes one message as one line, exactly with the members given.
    void send(const nlohmann::json& message);
    // The next message the child wrote; blank lines are skipped.
    nlohmann::json read();
    // Sends a request and waits for its response, queueing everything else in `inbox`. Returns
    // the result object (an empty object when the result is not one).
    nlohmann::json request(const std::string& method, const nlohmann::json& params);
    // Closes the child's input, stops its process group (SIGTERM, SIGKILL after a second) and
    // reaps it. Never fails; later calls do nothing.
    void shutdown();

    // Messages that arrived while a response was awaited, oldest first.
    std::deque<nlohmann::json>& inbox() { return inbox_; }
    pid_t pid() const { return process_; }

private:
    std::string name_;
    ChildProcesses& registry_;
    pid_t process_ = -1;
    FileDescriptor input_;
    FileDescriptor stream_;
    std::unique_ptr<ErrorForwarder> errors_;
    std::string buffer_;
    size_t scanned_ = 0;
    int64_t requestId_ = 0;
    std::deque<nlohmann::json> inbox_;
    bool stopped_ = false;
};

}  // namespace zellori::codex
