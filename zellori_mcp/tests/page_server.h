// A loopback HTTP server for the tool server's tests: routes are added with httplib's own
// handlers, and every request that reaches it is recorded.
#pragma once

#include <httplib.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/loopback_server.h"

namespace zellori::mcp::testing {

struct RecordedRequest {
    std::string method;
    std::string target;  // path and query exactly as sent
    std::string body;
    httplib::Headers headers;
};

class PageServer {
public:
    PageServer() {
        // Recorded when the route has answered and before the answer is sent, so a client that
        // has its answer finds the request recorded.
        server.set_post_routing_handler([this](const httplib::Request& request,
                                               httplib::Response&) {
            std::lock_guard lock(mutex_);
            recorded_.push_back({request.method, request.target, request.body, request.headers});
        });
    }
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;
    ~PageServer() {
        server.stop();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    // Starts serving on 127.0.0.1 at a free port; add routes to `server` before.
    void start() { port_ = zellori::testing::serveInBackground(server, thread_); }

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string url(const std::string& path) const { return origin() + path; }

    std::vector<RecordedRequest> requests() const {
        std::lock_guard lock(mutex_);
        return recorded_;
    }

    httplib::Server server;

private:
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<RecordedRequest> recorded_;
};

}  // namespace zellori::mcp::testing
