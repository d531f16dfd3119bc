// Test helpers: the built zellori-fixture started on a free port, and raw HTTP exchanges with it
// over loopback sockets.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/file_descriptor.h"
#include "testing/child_process.h"
#include "testing/temporary_directory.h"

namespace zellori::fixture::testing {

struct HTTPResponse {
    int status = 0;
    std::string head;  // up to and including the blank line
    std::string body;

    // The value of the first header called `name` (exact case); empty when absent.
    std::string header(std::string_view name) const;
    nlohmann::json json() const { return nlohmann::json::parse(body); }
};

// Parses one response; a response with anything after its Content-Length body (a second
// response, say) fails the test.
HTTPResponse parseResponse(const std::string& raw);

// Connects to 127.0.0.1:port; reads give up after 30 seconds.
FileDescriptor connectToLoopback(uint16_t port);
// Reads until the server closes the connection.
std::string readUntilClosed(int socket);

class RunningFixture {
public:
    // Starts the program on `port` (0: any free one) with a port file, then `arguments`, and
    // waits until it listens.
    explicit RunningFixture(const std::vector<std::string>& arguments = {}, uint16_t port = 0);

    uint16_t port() const { return port_; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    zellori::testing::ChildProcess& process() { return *process_; }

    // Sends `request` and reads the whole answer; with `halfClose` the sending side is shut
    // down after the request.
    std::string exchange(std::string_view request, bool halfClose = false) const;
    HTTPResponse get(std::string_view target) const;
    HTTPResponse post(std::string_view target, std::string_view body) const;

private:
    zellori::testing::TemporaryDirectory directory_;
    std::unique_ptr<zellori::testing::ChildProcess> process_;
    uint16_t port_ = 0;
};

}  // namespace zellori::fixture::testing
