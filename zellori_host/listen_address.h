// Where one of zellori-host's listeners binds: an IP address and a port, as "ADDRESS:PORT" on the
// command line, and whether only this computer can reach it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zellori::host {

struct ListenAddress {
    std::string ip = "127.0.0.1";  // an IPv4 or IPv6 address in its usual short form, no brackets
    std::uint16_t port = 0;        // 0 lets the system choose

    // 127.0.0.0/8 and ::1: no other computer reaches the listener.
    bool loopback() const;
    // "127.0.0.1:8080" or "[::1]:8080": how clients name the listener in a URL and a Host header.
    std::string authority() const;
};

// Reads "ADDRESS:PORT", an IPv6 address in brackets; host names are not taken, so a listener binds
// exactly what was written. Says what is wrong in `problem` otherwise.
std::optional<ListenAddress> parseListenAddress(const std::string& text, std::string& problem);

}  // namespace zellori::host
