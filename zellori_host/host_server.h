// The HTTP side of zellori-host: 127.0.0.1 only, an optional bearer token, and "chat/turn"
// answered with a stream of newline-delimited JSON records while the turn runs on the UI thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <httplib.h>

namespace zellori::host {

class ChatTurns;

class HostServer {
public:
    HostServer(ChatTurns& turns, std::optional<std::string> token,
               std::chrono::milliseconds heartbeatInterval);

    // Binds 127.0.0.1:`port` (0 for any free port); false when that is not possible.
    bool bind(std::uint16_t port);
    std::uint16_t port() const { return port_; }
    // Serves until stop(); call from a thread of its own.
    void serve();
    void stop();

private:
    void handleTurn(const httplib::Request& request, httplib::Response& response);
    bool authorized(const httplib::Request& request) const;

    ChatTurns& turns_;
    const std::optional<std::string> token_;
    const std::chrono::milliseconds heartbeatInterval_;
    httplib::Server server_;
    std::uint16_t port_ = 0;
};

}  // namespace zellori::host
