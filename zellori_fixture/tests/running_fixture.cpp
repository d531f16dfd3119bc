/*
 * Starts the built program as a child process and talks HTTP to it over plain loopback sockets.
 * The constructor launches the process, waits for its listening message and takes the port from
 * the file it wrote. After that, get and post build a request, exchange sends it on a new
 * connection and reads until the far end closes, and parseResponse splits the raw answer. Failures
 * surface as exceptions.
 */
#include "zellori_fixture/tests/running_fixture.h"

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "common/atomic_file.h"

namespace zellori::fixture::testing {

// The line break in front ties the name to the start of a line, so asking for "Length" does not
// find "Content-Length: 5". The status line comes first in head, so even the first header has a
// line break before it.
std::string HTTPResponse::header(std::string_view name) const {
    std::string prefix = "\r\n" + std::string(name) + ": ";
    size_t start = head.find(prefix);
    if (start == std::string::npos) {
        return {};
    }
    start += prefix.size();
    return head.substr(start, head.find("\r\n", start) - start);
}

HTTPResponse parseResponse(const std::string& raw) {
    HTTPResponse response;
    size_t headEnd = raw.find("\r\n\r\n");
    if (!raw.starts_with("HTTP/1.1 ") || headEnd == std::string::npos) {
        throw std::runtime_error("not an HTTP response: " + raw.substr(0, 200));
    }
    // "HTTP/1.1 " is nine characters long, so the three status digits start at index 9.
    response.status = std::stoi(raw.substr(9, 3));
    response.head = raw.substr(0, headEnd + 4);
    response.body = raw.substr(headEnd + 4);
    // Compared as text: a missing header reads as empty and fails here too, as does a body cut
    // short.
    if (std::to_string(response.body.size()) != response.header("Content-Length")) {
        throw std::runtime_error("body does not match Content-Length: " + raw.substr(0, 200));
    }
    return response;
}

FileDescriptor connectToLoopback(uint16_t port) {
    FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        throw std::system_error(errno, std::generic_category(), "socket");
    }
    // When the time is up recv fails, and readUntilClosed turns that into an exception instead of
    // waiting on a silent server.
    timeval timeout{30, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw std::system_error(errno, std::generic_category(), "connect");
    }
    return fd;
}

std::string readUntilClosed(int socket) {
    std::string received;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::recv(socket, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throw std::system_error(errno, std::generic_category(), "recv");
        }
        if (n == 0) {
            return received;
        }
        received.append(buffer, static_cast<size_t>(n));
    }
}

RunningFixture::RunningFixture(const std::vector<std::string>& arguments, uint16_t port) {
    std::filesystem::path portFile = directory_.path() / "port";
    // The caller's arguments follow the port file option. A repeated option keeps its last value,
    // so another --port-file among them would leave portFile unwritten.
    std::vector<std::string> command = {zellori::testing::builtProgram("zellori-fixture"),
                                        std::to_string(port), "--port-file", portFile};
    command.insert(command.end(), arguments.begin(), arguments.end());
    process_ = std::make_unique<zellori::testing::ChildProcess>(command);
    // Up to 1000 rounds of 10 ms, about ten seconds. Waiting on the process is also the pause
    // between looks, and ends the loop early once it has exited.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        if (process_->standardError().find("fixture listening on ") != std::string::npos) {
            // With port 0 the system picks the number, so it is read back from the file, which
            // must be written before the message appears.
            port_ = static_cast<uint16_t>(std::stoi(readFile(portFile)));
            return;
        }
        if (process_->wait(std::chrono::milliseconds(10))) {
            break;
        }
    }
    throw std::runtime_error("zellori-fixture did not start: " + process_->standardError());
}

std::string RunningFixture::exchange(std::string_view request, bool halfClose) const {
    FileDescriptor socket = connectToLoopback(port_);
    if (std::error_code error = sendAll(socket.get(), request)) {
        throw std::system_error(error, "send");
    }
    if (halfClose) {
        ::shutdown(socket.get(), SHUT_WR);
    }
    return readUntilClosed(socket.get());
}

HTTPResponse RunningFixture::get(std::string_view target) const {
    // Nothing here asks for the connection to be closed; the exchange relies on the fixture
    // closing it after one response.
    return parseResponse(exchange("GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
}

HTTPResponse RunningFixture::post(std::string_view target, std::string_view body) const {
    return parseResponse(
        exchange("POST " + std::string(target) +
                 " HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n\r\n" + std::string(body)));
}

}  // namespace zellori::fixture::testing
