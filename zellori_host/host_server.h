// The HTTP side of zellori-host: 127.0.0.1 only, requests a web page could make refused before
// routing, a bearer token for chats, "chat/turn" answered with a stream of newline-delimited JSON
// records while the turn runs on the UI thread, and the remote-access endpoints.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <httplib.h>

#include "zellori_host/remote_access/access_routes.h"

namespace zellori::host {

class ChatTurns;

class HostServer {
public:
    HostServer(ChatTurns& turns, std::string token, std::chrono::milliseconds heartbeatInterval,
               RemoteAccessSettings remoteAccess = {});

    // Binds 127.0.0.1:`port` (0 for any free port); false when that is not possible.
    bool bind(std::uint16_t port);
    std::uint16_t port() const { return port_; }
    // Starts the remote-access relay's listener on 127.0.0.1:`port` (0 for any free port).
    bool bindRelay(std::uint16_t port) { return remoteAccess_.listenRelay(port); }
    std::uint16_t relayPort() const { return remoteAccess_.relayPort(); }
    // Serves until stop(); call from a thread of its own.
    void serve();
    void stop();

private:
    void handleTurn(const httplib::Request& request, httplib::Response& response);
    void handleTranscribe(const httplib::Request& request, httplib::Response& response);
    // The host's token; the secret of an active device the owner allowed to chat is accepted as
    // well.
    bool authorized(const httplib::Request& request);
    // What authorized() accepts, or the credential of one of the host's accounts: the right to
    // run turns and transcriptions, not to read the owner's devices.
    bool chatAuthorized(const httplib::Request& request);

    ChatTurns& turns_;
    const std::string token_;
    const std::chrono::milliseconds heartbeatInterval_;
    // Read at every request, so that a removed account is refused at once; null: no accounts.
    const std::shared_ptr<AccessStore> accounts_;
    // Outlives the server, whose threads may still be inside its handlers while it stops.
    RemoteAccessRoutes remoteAccess_;
    httplib::Server server_;
    std::uint16_t port_ = 0;
};

}  // namespace zellori::host
