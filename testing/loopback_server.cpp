// Starting a test's HTTP server on a free loopback port, in a thread of the test process.
#include "testing/loopback_server.h"

#include <chrono>
#include <stdexcept>

namespace zellori::testing {

int serveInBackground(httplib::Server& server, std::thread& thread) {
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0)
        throw std::runtime_error("cannot bind a loopback port");
    thread = std::thread([&server] { server.listen_after_bind(); });
    // A stop before the listening loop runs would be lost, and the join would never return.
    for (int wait = 0; wait < 1000 && !server.is_running(); ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!server.is_running()) {
        server.stop();
        thread.join();
        throw std::runtime_error("the loopback server did not start");
    }
    return port;
}

}  // namespace zellori::testing
