// The command line of zellori-host.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zellori_host/listen_address.h"

namespace zellori::host {

struct HostOptions {
    ListenAddress listen;  // 127.0.0.1 and any free port unless told
    // PEM files; with them the host speaks HTTPS itself. Both or neither.
    std::string tlsCertificateFile;
    std::string tlsKeyFile;
    // A TLS proxy in front receives the clients' connections, so a listener that other computers
    // reach may speak plain HTTP.
    bool behindTlsProxy = false;
    std::string portFile;
    std::string clientDir;  // empty: the client directory installed beside the program
    std::string dataDir;    // empty: the user's data directory
    std::string tokenFile;  // empty: the host makes its token and publishes it
    std::chrono::milliseconds heartbeatInterval{10000};
    // Remote access: the relay listens only when an address, a port or a port file is given.
    std::optional<ListenAddress> relayListen;
    std::string relayPortFile;
    std::string ownerKeyFile;   // empty: no owner decision is accepted
    std::string clientKeyFile;  // empty: no device is approved
    std::chrono::milliseconds enrollmentWindow{600000};
    std::chrono::milliseconds relayHold{20000};
};

struct ParsedOptions {
    std::optional<HostOptions> options;
    std::string error;  // set when `options` is not
    bool help = false;
};

ParsedOptions parseHostOptions(const std::vector<std::string>& arguments);

extern const char hostUsage[];

}  // namespace zellori::host
