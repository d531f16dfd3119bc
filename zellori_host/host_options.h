// The command line of zellori-host.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zellori::host {

struct HostOptions {
    std::uint16_t port = 0;  // 0 lets the system choose
    std::string portFile;
    std::string clientDir;  // empty: the client directory installed beside the program
    std::string dataDir;    // empty: the user's data directory
    std::string tokenFile;  // empty: the host makes its token and publishes it
    std::chrono::milliseconds heartbeatInterval{10000};
    // Remote access: the relay listens only when a port or a port file is given.
    std::optional<std::uint16_t> relayPort;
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
