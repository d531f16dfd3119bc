// Many clients connecting at the same moment.
#include "zellori_host/tests/connection_burst.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>

namespace zellori::host::testing {

// Starts `count` non-blocking connects to loopback, polls the sockets for a bounded time, then
// reads each one's TCP statistics from the kernel.
ConnectionBurst connectAtOnce(std::uint16_t port, std::size_t count) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ConnectionBurst burst;
    std::vector<pollfd> waiting;
    for (std::size_t i = 0; i < count; ++i) {
        // Non-blocking, so connect() returns before its handshake ends; blocking sockets would
        // connect one after another and make no burst.
        burst.connections.emplace_back(
            ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        ::connect(burst.connections.back().get(), reinterpret_cast<sockaddr*>(&address),
                  sizeof address);
        waiting.push_back({burst.connections.back().get(), POLLOUT, 0});
    }
    // 100 rounds of at most 100 ms give the ten-second limit; a `count` of 0 skips the loop.
    for (int round = 0; round < 100 && burst.connected < count; ++round) {
        ::poll(waiting.data(), waiting.size(), 100);
        burst.connected = std::size_t(std::count_if(waiting.begin(), waiting.end(), [](pollfd& p) {
            p.events = (p.revents & POLLOUT) ? 0 : POLLOUT;
            return p.events == 0;
        }));
    }
    // No data is sent, so a retransmission here belongs to the handshake. A socket that resent
    // three times still adds 1.
    for (const FileDescriptor& connection : burst.connections) {
        tcp_info info{};
        socklen_t length = sizeof info;
        if (::getsockopt(connection.get(), IPPROTO_TCP, TCP_INFO, &info, &length) == 0)
            burst.resent += info.tcpi_total_retrans > 0;
    }
    return burst;
}

}  // namespace zellori::host::testing
