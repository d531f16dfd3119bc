// The listener on 127.0.0.1: accepts connections for as long as the io_context runs and starts a
// Connection for each, up to a limit of open connections.
#pragma once

#include <cstddef>
#include <cstdint>

#include <asio.hpp>

#include "zellori_fixture/site.h"

namespace zellori::fixture {

class Server {
public:
    // The service's clients are its chat's tool server, which sends one request at a time, and
    // now and then a browser (six connections to a site at most): sixteen leave room to spare.
    // The limit bounds what local processes can make the service hold: each open connection
    // may buffer a head of 64 KiB and a body of 12 MiB, and keeps a descriptor. A connection
    // over the limit is answered 503 at once and closed, so its client learns why.
    static constexpr size_t maximumConnections = 16;

    Server(asio::io_context& context, Site& site);

    // Binds 127.0.0.1 and `port` (0 picks a free one) and listens. Throws std::system_error.
    void listen(uint16_t port);
    // The port actually bound.
    uint16_t port() const;

    // Accepts in the background. An accept failure other than a connection aborted by its peer
    // ends the io_context's run with std::system_error.
    void accept();

private:
    void serve(asio::ip::tcp::socket socket);

    asio::ip::tcp::acceptor acceptor_;
    Site& site_;
    size_t openConnections_ = 0;
};

}  // namespace zellori::fixture
