#include "zellori_fixture/connection.h"

#include <array>
#include <utility>

#include "zellori_fixture/event_log.h"

namespace zellori::fixture {
namespace {

// Every connection runs on the one thread of the io_context and consumes what it reads before
// the next read starts, so one receive buffer serves them all and idle connections cost little.
std::array<char, 65536> receiveBuffer;

}  // namespace

Connection::Connection(asio::ip::tcp::socket socket, Site& site, std::function<void()> onClosed)
    : socket_(std::move(socket)),
      timeout_(socket_.get_executor()),
      site_(site),
      onClosed_(std::move(onClosed)),
      parser_([](const std::string& method, const std::string& target) {
          logLine(method + " " + target);
      }) {}

void Connection::start() {
    std::error_code ignored;
    socket_.non_blocking(true, ignored);
    timeout_.expires_after(requestTimeout);
    timeout_.async_wait([self = shared_from_this()](const std::error_code& error) {
        if (!error) {
            self->respond(Reply::error(408, "request timed out"));
        }
    });
    receive();
}

void Connection::refuse(const Reply& reply) {
    respond(reply);
}

void Connection::receive() {
    socket_.async_wait(
        asio::ip::tcp::socket::wait_read,
        [self = shared_from_this()](const std::error_code& error) { self->onReadable(error); });
}

void Connection::onReadable(const std::error_code& error) {
    if (finished_) {
        return;
    }
    if (error) {
        respond(Reply::error(400, "incomplete request"));
        return;
    }
    std::error_code readError;
    size_t count = socket_.read_some(asio::buffer(receiveBuffer), readError);
    if (readError == asio::error::would_block || readError == asio::error::interrupted) {
        receive();
        return;
    }
    if (readError) {
        // The peer closed its side (or the connection failed) before the request was complete;
        // a half-closed peer can still read the answer.
        respond(Reply::error(400, "incomplete request"));
        return;
    }
    switch (parser_.consume(std::string_view(receiveBuffer.data(), count))) {
        case HTTPRequestParser::Status::incomplete:
            receive();
            break;
        case HTTPRequestParser::Status::refused:
            respond(Reply::error(400, parser_.refusal()));
            break;
        case HTTPRequestParser::Status::complete:
            respond(site_.handle(parser_.method(), parser_.target(), parser_.body()));
            break;
    }
}

void Connection::respond(const Reply& reply) {
    if (finished_) {
        return;
    }
    finished_ = true;
    response_ = reply.bytes();
    asio::async_write(
        socket_, asio::buffer(response_),
        [self = shared_from_this()](const std::error_code&, size_t) { self->close(); });
}

void Connection::close() {
    std::error_code ignored;
    timeout_.cancel();
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    onClosed_();
}

}  // namespace zellori::fixture
