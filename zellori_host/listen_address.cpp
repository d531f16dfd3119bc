// Where one of zellori-host's listeners binds.
#include "zellori_host/listen_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

namespace zellori::host {
namespace {

// Turns command-line text into a checked address and back into the name clients use.
// parseListenAddress() stores the address in its canonical form; loopback() and authority() then
// work on that string and tell the families apart by the colon, which IPv4 text never contains.
constexpr unsigned char ipv6Loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

bool isIPv6(const std::string& ip) {
    return ip.find(':') != std::string::npos;
}

}  // namespace

// The test uses the binary form, so spelling does not matter. Every 127.x.x.x address passes, IPv6
// only as ::1; text that does not parse counts as not loopback.
bool ListenAddress::loopback() const {
    unsigned char bytes[16];
    if (isIPv6(ip))
        return ::inet_pton(AF_INET6, ip.c_str(), bytes) == 1 &&
               std::equal(bytes, bytes + 16, ipv6Loopback);
    return ::inet_pton(AF_INET, ip.c_str(), bytes) == 1 && bytes[0] == 127;
}

std::string ListenAddress::authority() const {
    const std::string host = isIPv6(ip) ? "[" + ip + "]" : ip;
    return host + ":" + std::to_string(port);
}

std::optional<ListenAddress> parseListenAddress(const std::string& text, std::string& problem) {
    const bool bracketed = !text.empty() && text.front() == '[';
    const std::size_t close = bracketed ? text.find(']') : 0;
    // Without brackets the last colon splits the text, so ::1:8080 gives ::1, which is then
    // refused as IPv4. In [::1]:8080 close is 4 and the colon must be at 5.
    const std::size_t colon =
        bracketed ? (close == std::string::npos ? close : close + 1) : text.rfind(':');
    if (colon == std::string::npos || colon + 1 >= text.size() || text[colon] != ':') {
        problem = text + " is not ADDRESS:PORT, such as 127.0.0.1:8080 or [::1]:8080";
        return std::nullopt;
    }
    const std::string ip = bracketed ? text.substr(1, close - 1) : text.substr(0, colon);
    const std::string port = text.substr(colon + 1);

    ListenAddress address;
    auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), address.port);
    // The whole port must be digits that fit 16 bits: 80x and 70000 are refused, 0 is accepted.
    if (error != std::errc() || end != port.data() + port.size()) {
        problem = "invalid port " + port + " in " + text;
        return std::nullopt;
    }
    // The address is written back in its short form, the form clients are told to use.
    unsigned char bytes[16];
    char canonical[INET6_ADDRSTRLEN];
    const int family = bracketed ? AF_INET6 : AF_INET;
    if (::inet_pton(family, ip.c_str(), bytes) != 1 ||
        !::inet_ntop(family, bytes, canonical, sizeof canonical)) {
        problem = ip + " in " + text + " is not an IP address (an IPv6 address goes in brackets, " +
                  "as in [::1]:8080)";
        return std::nullopt;
    }
    address.ip = canonical;
    return address;
}

}  // namespace zellori::host
