/*
 * Runs a helper process and exchanges JSON-RPC messages with it, one JSON object per line over its
 * standard input and output. request sends a call and reads until its response arrives, putting
 * other messages in inbox_ on the way. An ErrorForwarder carries the helper's diagnostics
 * meanwhile. Buffer, inbox and request counter are used without a lock, so sending and reading
 * belong to one thread. shutdown, which the destructor also calls, ends the helper's whole process
 * group and reaps the helper.
 */
#include "zellori_codex/rpc_process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <system_error>
#include <thread>
#include <utility>

#include <sys/wait.h>
#include <unistd.h>

#include "common/file_descriptor.h"
#include "common/json_text.h"
#include "zellori_codex/bridge_error.h"

namespace zellori::codex {
namespace {

using Clock = std::chrono::steady_clock;

const char* const oversized = "A helper response exceeded 32 MiB.";

// Waits for the child to end without reaping it, so its pid cannot be reused while the
// registry still holds it.
bool hasExited(pid_t child, bool block) {
    siginfo_t info{};
    int options = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
    for (;;) {
        if (::waitid(P_PID, static_cast<id_t>(child), &info, options) == 0) {
            // With WNOHANG, waitid also returns 0 when the child is still running; the zeroed
            // si_pid then differs from the child's pid.
            return info.si_pid == child;
        }
        if (errno != EINTR) {
            // An error other than EINTR, such as ECHILD, counts as ended, so that callers do not
            // wait for a child that cannot be waited for.
            return true;
        }
    }
}

}  // namespace

// Prefers the text in an error object's "message" member, takes a plain string as it is, and
// prints other JSON values compactly.
std::string message(const nlohmann::json& error) {
    if (error.is_object()) {
        auto text = error.find("message");
        if (text != error.end() && text->is_string()) {
            return text->get<std::string>();
        }
        return "RPC request failed";
    }
    if (error.is_string()) {
        return error.get<std::string>();
    }
    return compactJSON(error, Slashes::plain);
}

RPCProcess::RPCProcess(const std::filesystem::path& executable,
                       const std::vector<std::string>& arguments, const Environment& environment,
                       const std::filesystem::path& workingDirectory, ChildProcesses& registry)
    : name_(executable.filename().empty() ? "Helper" : executable.filename().string()),
      registry_(registry) {
    Pipe input = makePipe();
    Pipe output = makePipe();
    Pipe errors = makePipe();
    errors_ = std::make_unique<ErrorForwarder>(std::move(errors.read));
    process_ = registry_.launch({executable, arguments, environment, workingDirectory,
                                 input.read.get(), output.write.get(), errors.write.get()});
    // The child's ends close with the pipes when this constructor returns.
    input_ = std::move(input.write);
    stream_ = std::move(output.read);
}

RPCProcess::~RPCProcess() {
    shutdown();
}

void RPCProcess::send(const nlohmann::json& message) {
    std::string line = compactJSON(message, Slashes::plain);
    line += '\n';
    if (std::error_code error = writeAll(input_.get(), line)) {
        throw std::system_error(error, "Writing to " + name_);
    }
}

nlohmann::json RPCProcess::read() {
    for (;;) {
        // Starts where the last search ended, so a long line arriving in many chunks is not
        // scanned again from its beginning.
        size_t lineFeed = buffer_.find('\n', scanned_);
        if (lineFeed == std::string::npos) {
            scanned_ = buffer_.size();
            if (buffer_.size() > maximumMessageSize - 1) {
                throw BridgeError(oversized);
            }
            char chunk[65536];
            ssize_t n = ::read(stream_.get(), chunk, sizeof chunk);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                throw std::system_error(errno, std::generic_category(), "Reading from " + name_);
            }
            if (n == 0) {
                throw BridgeError(name_ + " closed its connection.");
            }
            buffer_.append(chunk, static_cast<size_t>(n));
            continue;
        }
        // The line feed can arrive in the same chunk that takes the line over the limit, so the
        // length is checked here too.
        if (lineFeed > maximumMessageSize) {
            throw BridgeError(oversized);
        }
        // What follows the line feed stays for the next call. With {"a":1}, a line feed and {"b"
        // in the buffer, lineFeed is 7: seven bytes become the line, eight are erased, and {"b"
        // remains to be searched from 0.
        std::string line = buffer_.substr(0, lineFeed);
        buffer_.erase(0, lineFeed + 1);
        scanned_ = 0;
        if (line.empty()) {
            continue;
        }
        nlohmann::json value = nlohmann::json::parse(line);
        if (!value.is_object()) {
            throw BridgeError("A helper returned a malformed JSON-RPC message.");
        }
        return value;
    }
}

nlohmann::json RPCProcess::request(const std::string& method, const nlohmann::json& params) {
    int64_t id = ++requestId_;
    send({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
    for (;;) {
        nlohmann::json incoming = read();
        auto received = incoming.find("id");
        // The helper can send requests of its own whose ids equal this one, so a message with a
        // "method" is not taken as the response.
        bool isResponse = received != incoming.end() && received->is_number_integer() &&
                          received->get<int64_t>() == id && !incoming.contains("method");
        if (!isResponse) {
            inbox_.push_back(std::move(incoming));
            continue;
        }
        if (auto error = incoming.find("error"); error != incoming.end()) {
            throw BridgeError(method + ": " + message(*error));
        }
        auto result = incoming.find("result");
        if (result != incoming.end() && result->is_object()) {
            return std::move(*result);
        }
        // A missing or non-object result becomes an empty object, so callers get an object
        // whenever this returns.
        return nlohmann::json::object();
    }
}

void RPCProcess::shutdown() {
    if (stopped_) {
        return;
    }
    stopped_ = true;
    input_.reset();
    ::killpg(process_, SIGTERM);
    bool reaped = false;
    auto reap = [&] {
        // Forgets the child before waitpid releases its pid, so stopAll cannot pick up from the
        // registry a pid that already belongs to another process.
        registry_.forget(process_);
        int status;
        while (::waitpid(process_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped = true;
    };
    // Waits until the group is gone, for a second at most.
    auto awaitGroup = [&] {
        const auto deadline = Clock::now() + std::chrono::seconds(1);
        for (;;) {
            // The leader is reaped as soon as it ends: as a zombie it would keep its group alive.
            if (!reaped && hasExited(process_, false)) {
                reap();
            }
            if (!processGroupExists(process_) || Clock::now() >= deadline) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    };
    // The helper and its descendants get up to a second to act on the closed input and SIGTERM
    // before SIGKILL follows.
    awaitGroup();
    if (processGroupExists(process_)) {
        ::killpg(process_, SIGKILL);
        // The kill takes effect when each member next runs: the group has ended only once they
        // have.
        awaitGroup();
    }
    if (!reaped) {
        // Blocks until the helper has ended but leaves it unreaped, so that reap can still take it
        // off the registry first.
        hasExited(process_, true);
        reap();
    }
    // Comes after the group's end, so that the helper's last diagnostics are already in the pipe
    // when the forwarder drains it.
    errors_->stop();
    stream_.reset();
}

}  // namespace zellori::codex
