// zellori-host as a test meets it: the real program on a loopback port with a client folder of
// scripts the test writes, and turns posted as the app posts them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "testing/child_process.h"
#include "testing/temporary_directory.h"
#include "testing/test_files.h"

namespace zellori::host {

inline const std::string threadA = "6b1f0e2a-93c4-4d7e-8a55-0123456789ab";
inline const std::string threadB = "0d9c5c1e-7a41-4f0b-b7e2-9a8b7c6d5e4f";

struct Reply {
    int status = 0;
    std::vector<std::string> lines;  // every line of the body, blank ones included
    std::vector<nlohmann::json> records() const {
        std::vector<nlohmann::json> result;
        for (const auto& line : lines) {
            if (!line.empty())
                result.push_back(nlohmann::json::parse(line));
        }
        return result;
    }
    std::vector<std::string> types() const {
        std::vector<std::string> result;
        for (const nlohmann::json& record : records())
            result.push_back(record["type"]);
        return result;
    }
};

class RunningHost {
public:
    // `script` is the body of the Claude client script; the host runs with `arguments` added and
    // `environment` changed. Without a --token-file among the arguments the host makes its
    // token, in the private runtime folder the test gives it. A host that refuses to start is
    // waited for: it is not listening, and exitStatus() says how it ended.
    explicit RunningHost(const std::string& script, std::vector<std::string> arguments = {},
                         std::map<std::string, std::optional<std::string>> environment = {}) {
        zellori::testing::writeExecutable(root() / "tools/claude", "#!/bin/sh\n");
        zellori::testing::writeExecutable(root() / "client/bin/run-claude.sh",
                                          "#!/bin/bash\n" + script);
        std::filesystem::create_directory(runtime());
        std::filesystem::permissions(runtime(), std::filesystem::perms::owner_all);
        std::vector<std::string> command{zellori::testing::builtProgram("zellori-host").string(),
                                         "--port-file",
                                         (root() / "port").string(),
                                         "--client-dir",
                                         (root() / "client").string(),
                                         "--data-dir",
                                         (root() / "data").string(),
                                         "--heartbeat-ms",
                                         "200"};
        command.insert(command.end(), arguments.begin(), arguments.end());
        zellori::testing::ChildOptions options;
        options.environment["CLAUDE"] = (root() / "tools/claude").string();
        options.environment["ZELLORI_DEMO"] = std::nullopt;
        options.environment["XDG_RUNTIME_DIR"] = runtime().string();
        for (auto& [name, value] : environment)
            options.environment[name] = value;
        host_.emplace(command, options);
        // "zellori-host: listening on URL for …; chat clients send the token in PATH", printed
        // once the port file is written.
        const std::string listening = host_->readLine().value_or("");
        const std::string prefix = "zellori-host: listening on ";
        if (listening.rfind(prefix, 0) != 0) {
            exitStatus_ = host_->wait();
            return;
        }
        url_ = listening.substr(prefix.size(), listening.find(' ', prefix.size()) - prefix.size());
        port_ = std::stoi(zellori::testing::readText(root() / "port"));
        const std::string named = "send the token in ";
        tokenFile_ =
            listening.substr(std::min(listening.find(named), listening.size()) + named.size());
        const std::string token = zellori::testing::readText(tokenFile_);
        token_ = token.substr(0, token.find_last_not_of(" \n") + 1);
    }

    std::filesystem::path root() const { return directory_.path(); }
    std::filesystem::path runtime() const { return root() / "runtime"; }
    const std::filesystem::path& tokenFile() const { return tokenFile_; }
    bool listening() const { return port_ != 0; }
    // As the host printed it, such as "https://127.0.0.3:40123".
    const std::string& url() const { return url_; }
    int port() const { return port_; }
    std::optional<int> exitStatus() const { return exitStatus_; }
    std::string standardError() const { return host_->standardError(); }
    const std::string& token() const { return token_; }
    zellori::testing::ChildProcess& process() { return *host_; }

    // The headers the app sends with a turn.
    httplib::Headers appHeaders() const {
        return {{"Authorization", "Bearer " + token_}, {"Content-Type", "application/json"}};
    }

    // Posts a turn as the app does; `stopAfter` records makes the client hang up after that many.
    Reply turn(const nlohmann::json& body, std::size_t stopAfter = SIZE_MAX) const {
        return post("/chat/turn", appHeaders(), body, stopAfter);
    }

    // Posts `body` with these headers and no others but Host (unless given) and Content-Length.
    Reply post(const std::string& path, const httplib::Headers& headers, const nlohmann::json& body,
               std::size_t stopAfter = SIZE_MAX) const {
        httplib::Client client("127.0.0.1", port_);
        client.set_read_timeout(30, 0);
        Reply reply;
        std::string pending;
        httplib::Request request;
        request.method = "POST";
        request.path = path;
        request.headers = headers;
        request.body = body.is_string() ? body.get<std::string>() : body.dump();
        std::size_t records = 0;
        request.content_receiver = [&](const char* data, std::size_t size, std::uint64_t,
                                       std::uint64_t) {
            pending.append(data, size);
            for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
                reply.lines.push_back(pending.substr(0, end));
                pending.erase(0, end + 1);
                if (!reply.lines.back().empty() && ++records >= stopAfter)
                    return false;
            }
            return true;
        };
        httplib::Response response;
        httplib::Error error;
        client.send(request, response, error);
        reply.status = response.status;
        if (!pending.empty())
            reply.lines.push_back(pending);
        if (reply.status != 200 && !response.body.empty())
            reply.lines = {response.body};
        return reply;
    }

private:
    zellori::testing::TemporaryDirectory directory_;
    std::optional<zellori::testing::ChildProcess> host_;
    std::string url_;
    int port_ = 0;
    std::optional<int> exitStatus_;
    std::filesystem::path tokenFile_;
    std::string token_;
};

inline nlohmann::json turnBody(const std::string& thread = threadA,
                               const std::string& engine = "claude") {
    return {{"engine", engine}, {"threadId", thread}, {"text", "hello"}};
}

}  // namespace zellori::host
