// The listener on 127.0.0.1: accepts connections for as long as the io_context runs and starts a
// Connection for each.
#pragma once

#include <cstdint>

#include <asio.hpp>

#include "zellori_fixture/site.h"

namespace zellori::fixture {

class Server {
public:
    Server(asio::io_context& context, Site& site);

    // Binds 127.0.0.1 and `port` (0 picks a free one) and listens. Throws std::system_error.
    void listen(uint16_t port);
    // The port actually bound.
    uint16_t port() const;

    // Accepts in the background. An accept failure other than a connection aborted by its peer
    // ends the io_context's run with std::system_error.
    void accept();

private:
    asio::ip::tcp::acceptor acceptor_;
    Site& site_;
};

}  // namespace zellori::fixture
