// The HTTP side of zellori-host: plain HTTP on a loopback address or behind a TLS proxy, or
// HTTPS itself; requests a web page could make refused before routing, a bearer token for chats,
// "chat/turn" answered with a stream of newline-delimited JSON records while the turn runs on the
// UI thread, and the remote-access endpoints.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <httplib.h>

#include "zellori_host/listen_address.h"
#include "zellori_host/remote_access/access_routes.h"

namespace zellori::host {

class ChatTurns;
class TlsIdentity;

class HostServer {
public:
    // The connections served at once, each on a thread of its own.
    static constexpr std::size_t connectionThreads = 256;

    // With `tls` the server speaks HTTPS with that certificate and key (read before, so this
    // only fails when OpenSSL cannot make a context: std::runtime_error).
    HostServer(ChatTurns& turns, std::string token, std::chrono::milliseconds heartbeatInterval,
               RemoteAccessSettings remoteAccess = {}, const TlsIdentity* tls = nullptr);

    // Binds `address` (port 0 for any free port); false when that is not possible.
    bool bind(const ListenAddress& address);
    std::uint16_t port() const { return address_.port; }
    // "https://[::1]:8443/": how clients reach it.
    std::string url() const;
    // Starts the remote-access relay's listener on `address` (port 0 for any free port).
    bool bindRelay(const ListenAddress& address);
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
    // Outlives the server, whose threads may still be inside its handlers while it stops.
    RemoteAccessRoutes remoteAccess_;
    const bool tls_;
    // An httplib::SSLServer when the host speaks HTTPS.
    std::unique_ptr<httplib::Server> server_;
    ListenAddress address_;
    int listener_ = -1;
};

}  // namespace zellori::host
