/*
 * Runs a tool server as a child process and talks JSON-RPC 2.0 with it over pipes, one message per
 * line. The constructor spawns the child; request() sends a line and then reads until the reply
 * with its id arrives, while notify() sends without reading. Calls block, and waiting for a reply
 * has no time limit. finish() closes the child's input, turns to signals if it lingers, and keeps
 * its exit status; the destructor does this if nobody has. Failures to start or to exchange
 * messages throw ToolServerError.
 */
#include "testing/scripted_claude/tool_server_client.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/file_descriptor.h"
#include "common/json_text.h"

extern char** environ;

namespace zellori::scripted {
namespace {

using nlohmann::json;

// Inherited variables overlaid with the changes, one entry per name. Splitting at the first "="
// keeps later ones in the value: "A=b=c" is name "A", value "b=c".
std::vector<std::string> mergedEnvironment(const std::map<std::string, std::string>& changes) {
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text(*entry);
        size_t equals = text.find('=');
        if (equals != std::string::npos) {
            variables[text.substr(0, equals)] = text.substr(equals + 1);
        }
    }
    for (const auto& [name, value] : changes) {
        variables[name] = value;
    }
    std::vector<std::string> entries;
    for (const auto& [name, value] : variables) {
        entries.push_back(name + "=" + value);
    }
    return entries;
}

// The exit status, or 128 + signal; nothing while the child still runs (when not blocking).
std::optional<int> reap(pid_t pid, bool block) {
    int status = 0;
    for (;;) {
        pid_t result = ::waitpid(pid, &status, block ? 0 : WNOHANG);
        if (result == pid) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        // Zero comes only from a WNOHANG call, when the child has not exited yet.
        if (result == 0) {
            return std::nullopt;
        }
        // An interrupted wait is repeated. Other errors cannot be cured by waiting, so they give a
        // plain 128 with no signal added.
        if (errno != EINTR) {
            return 128;
        }
    }
}

// Polls every 10 ms, and looks at the child before the clock, so even a zero limit checks once.
std::optional<int> reapWithin(pid_t pid, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (std::optional<int> status = reap(pid, false)) {
            return status;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

ToolServerClient::ToolServerClient(const std::string& command,
                                   const std::vector<std::string>& arguments,
                                   const std::map<std::string, std::string>& environment) {
    Pipe in = makePipe();
    Pipe out = makePipe();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.read.get(), 0);
    posix_spawn_file_actions_adddup2(&actions, out.write.get(), 1);
    // The child's error output is dropped, so it cannot mix with this program's own.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> argumentTexts{command};
    argumentTexts.insert(argumentTexts.end(), arguments.begin(), arguments.end());
    // These pointers refer into argumentTexts, as envp does into entries; neither vector may
    // change until the spawn call returns.
    std::vector<char*> argv;
    for (std::string& text : argumentTexts) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> entries = mergedEnvironment(environment);
    std::vector<char*> envp;
    for (std::string& entry : entries) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    int result =
        ::posix_spawnp(&pid_, command.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number itself rather than setting errno.
    if (result != 0) {
        pid_ = -1;
        finished_ = true;
        throw ToolServerError("cannot start " + command + ": " + std::strerror(result));
    }
    input_ = std::move(in.write);
    output_ = std::move(out.read);
}

ToolServerClient::~ToolServerClient() {
    if (!finished_) {
        finish();
    }
}

json ToolServerClient::request(const std::string& method, const json& params) {
    int id = ++lastId_;
    send({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
    for (;;) {
        json message = json::parse(readLine(), nullptr, false);
        // The object check must come first, since value() throws on other types. A message without
        // an id yields null, which equals no number.
        if (!message.is_object() || message.value("id", json()) != id) {
            continue;  // notifications, and anything else that is not this reply
        }
        if (message.contains("error")) {
            const json& error = message["error"];
            // Prefers the error's message text; an error without one, such as {"code":5}, is
            // reported as its whole JSON.
            throw ToolServerError(error.is_object() && error.value("message", json()).is_string()
                                      ? error["message"].get<std::string>()
                                      : error.dump());
        }
        return message.value("result", json::object());
    }
}

void ToolServerClient::notify(const std::string& method, const json& params) {
    send({{"jsonrpc", "2.0"}, {"method", method}, {"params", params}});
}

// Safe to repeat: later calls return the stored status. A stubborn child gets 5 seconds after its
// input closes, then 2 after SIGTERM, then SIGKILL, which would give 128 + 9 = 137.
int ToolServerClient::finish() {
    if (finished_) {
        return status_;
    }
    finished_ = true;
    input_.reset();
    std::optional<int> status = reapWithin(pid_, std::chrono::seconds(5));
    if (!status) {
        ::kill(pid_, SIGTERM);
        status = reapWithin(pid_, std::chrono::seconds(2));
    }
    if (!status) {
        ::kill(pid_, SIGKILL);
        status = reap(pid_, true);
    }
    // Kept open until the child is gone, since closing it earlier could kill a child that is still
    // writing with SIGPIPE.
    output_.reset();
    status_ = status.value_or(128);
    return status_;
}

void ToolServerClient::send(const json& message) {
    if (!input_) {
        throw ToolServerError("the tool server's input is closed");
    }
    if (std::error_code error =
            writeAll(input_.get(), compactJSON(message, Slashes::plain) + "\n")) {
        throw ToolServerError("the tool server stopped reading: " + error.message());
    }
}

// One read may bring several lines or part of one, so the rest stays in buffer_: after "a\nb" this
// returns "a" and keeps "b" for the next call.
std::string ToolServerClient::readLine() {
    for (;;) {
        size_t end = buffer_.find('\n');
        if (end != std::string::npos) {
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            return line;
        }
        char chunk[65536];
        ssize_t n = output_ ? ::read(output_.get(), chunk, sizeof chunk) : 0;
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // The end of output, a read error and an already closed output_ all end here, even when
        // buffer_ holds an unfinished line.
        if (n <= 0) {
            throw ToolServerError("the tool server ended its output");
        }
        buffer_.append(chunk, static_cast<size_t>(n));
    }
}

}  // namespace zellori::scripted
