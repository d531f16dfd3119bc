// One accepted TCP connection: reads one request, hands it to the site, writes one reply and
// closes. A request that is not complete within 15 seconds gets 408.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <asio.hpp>

#include "zellori_fixture/http_request_parser.h"
#include "zellori_fixture/reply.h"
#include "zellori_fixture/site.h"

namespace zellori::fixture {

class Connection : public std::enable_shared_from_this<Connection> {
public:
    static constexpr std::chrono::seconds requestTimeout{15};

    // `onClosed` runs once the socket is closed, on the io_context's thread.
    Connection(asio::ip::tcp::socket socket, Site& site, std::function<void()> onClosed);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void start();
    // Writes `reply` without reading the request, then closes.
    void refuse(const Reply& reply);

private:
    void receive();
    void onReadable(const std::error_code& error);
    void respond(const Reply& reply);
    void close();

    asio::ip::tcp::socket socket_;
    asio::steady_timer timeout_;
    Site& site_;
    std::function<void()> onClosed_;
    HTTPRequestParser parser_;
    std::string response_;
    bool finished_ = false;
};

}  // namespace zellori::fixture
