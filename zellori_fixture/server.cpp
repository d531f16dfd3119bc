/*
 * Accepts loopback connections and hands each to a shared Connection, with a count of those being
 * served. listen() has to come before accept(), which queues one accept at a time and queues the
 * next from its own handler. The count rises when a connection is served and falls through the
 * callback given to it.
 */
#include "zellori_fixture/server.h"

#include <memory>
#include <system_error>

#include "zellori_fixture/connection.h"

namespace zellori::fixture {

Server::Server(asio::io_context& context, Site& site) : acceptor_(context), site_(site) {}

void Server::listen(uint16_t port) {
    asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    acceptor_.open(endpoint.protocol());
    // Lets a restarted service bind the same port while old connections linger in TIME_WAIT.
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen(asio::socket_base::max_listen_connections);
}

uint16_t Server::port() const {
    return acceptor_.local_endpoint().port();
}

void Server::accept() {
    acceptor_.async_accept([this](const std::error_code& error, asio::ip::tcp::socket socket) {
        if (error && error != asio::error::connection_aborted) {
            throw std::system_error(error);
        }
        if (!error) {
            serve(std::move(socket));
        }
        accept();
    });
}

void Server::serve(asio::ip::tcp::socket socket) {
    if (openConnections_ >= maximumConnections) {
        // A refused connection was never counted, so its callback leaves the count alone.
        auto refused = std::make_shared<Connection>(std::move(socket), site_, [] {});
        refused->refuse(Reply::error(503, "too many connections"));
        return;
    }
    ++openConnections_;
    auto connection =
        std::make_shared<Connection>(std::move(socket), site_, [this] { --openConnections_; });
    connection->start();
}

}  // namespace zellori::fixture
