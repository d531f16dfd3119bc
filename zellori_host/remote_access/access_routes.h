// The remote-access endpoints of zellori-host: a device's enrollment and grant, the owner's list
// and signed decisions, and the relay channels the device polls, reads and writes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <httplib.h>

#include "zellori_host/remote_access/access_devices.h"
#include "zellori_host/remote_access/owner_signature.h"
#include "zellori_host/remote_access/relay_channels.h"

namespace zellori::host {

struct RemoteAccessSettings {
    std::string ownerKeyFile;   // the owner's raw Ed25519 public key; empty: no owner decisions
    std::string clientKeyFile;  // the relay client's SSH public key; empty: no approvals
    std::chrono::milliseconds enrollmentWindow{600000};
    std::chrono::milliseconds holdTime{20000};
    // Where devices and the owner's used nonces are kept; null: in memory, for this run only.
    std::shared_ptr<AccessStore> store;
};

class RemoteAccessRoutes {
public:
    // `mayList` says whether a request may read the host's own owner's list of devices. An
    // account's chat credential as bearer reads and decides for that account's owner instead,
    // whose decisions are signed with the account's owner key.
    RemoteAccessRoutes(RemoteAccessSettings settings,
                       std::function<bool(const httplib::Request&)> mayList);

    void install(httplib::Server& server);
    // Starts the relay's listener on `ip` at `port` (0 for any free port).
    bool listenRelay(const std::string& ip, std::uint16_t port);
    std::uint16_t relayPort() const { return relay_.port(); }
    // True when `bearer` is the secret of an active device allowed to chat.
    bool chatAllowed(const std::string& bearer) { return devices_.chatAllowed(bearer); }
    // Answers every held request and closes the relay's connections; call before the server
    // stops, whose threads wait for those requests.
    void stop() { relay_.stop(); }

    // The token of a request's "Authorization: Bearer …" header, or empty.
    static std::string bearer(const httplib::Request& request);
    // The account whose chat credential is the request's bearer, if any; nothing as well when the
    // store cannot be read (an account that cannot be read is no account).
    std::optional<AccountRecord> bearerAccount(const httplib::Request& request);

private:
    // Whose list a request reads: an account's name, empty for the host's own owner; nothing
    // when it may read none.
    std::optional<std::string> listScope(const httplib::Request& request);
    void ownerDecision(const httplib::Request& request, httplib::Response& response);
    void channelRequest(const httplib::Request& request, httplib::Response& response);
    // The relay client's key line without its comment; sets `problem` when there is none.
    std::string clientKey(std::string& problem) const;

    const RemoteAccessSettings settings_;
    const std::function<bool(const httplib::Request&)> mayList_;
    RemoteAccessDevices devices_;
    OwnerSignature ownerSignature_;
    RelayChannels relay_;
};

}  // namespace zellori::host
