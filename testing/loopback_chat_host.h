// A stand-in chat host for the remote engine's tests: an HTTP server on 127.0.0.1 in a thread of
// the test process that answers each turn request with the next scripted handler and records
// what it was sent. Also a bounded way to run a turn to its end.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include <QCoro/QCoroTask>
#include <QList>
#include <QUrl>

#include "Zellori/core/engines/engine.h"
#include "testing/event_loop.h"
#include "testing/loopback_server.h"

namespace zellori::testing {

struct RecordedRequest {
    std::string method;
    std::string path;
    httplib::Headers headers;  // names compare without case
    std::string body;
    std::chrono::steady_clock::time_point arrived;

    std::optional<std::string> header(const std::string& name) const;
};

// The request as it was sent, without the connection's addresses httplib files among the headers.
RecordedRequest recordOf(const httplib::Request& request);

class LoopbackChatHost {
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    // Answers POST requests to `turnPath`; every other request is recorded and answered 404.
    explicit LoopbackChatHost(std::string turnPath = "/chat/turn");
    LoopbackChatHost(const LoopbackChatHost&) = delete;
    LoopbackChatHost& operator=(const LoopbackChatHost&) = delete;
    ~LoopbackChatHost();

    QUrl origin() const;
    // Turn requests take these handlers in order; the last one answers every further request.
    void answer(std::vector<Handler> handlers);
    std::vector<RecordedRequest> requests() const;

private:
    httplib::Server server_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::vector<Handler> handlers_;
    std::size_t answered_ = 0;
    std::vector<RecordedRequest> requests_;
    std::thread thread_;
};

// A plain answer with a complete body.
LoopbackChatHost::Handler respond(int status, std::string body,
                                  std::string contentType = "application/json",
                                  std::multimap<std::string, std::string> headers = {});
// A 200 answer whose body is sent in these pieces, one chunk each, as they come.
LoopbackChatHost::Handler streamPieces(std::vector<std::string> pieces);

// Record lines of the chat host.
std::string providerLine(const std::string& data);
std::string claudeText(const std::string& text);
inline const std::string doneLine = "{\"type\":\"done\"}\n";
inline const std::string heartbeatLine = "{\"type\":\"heartbeat\"}\n";

// What one turn delivered before its stream ended, and how it ended.
struct StreamResult {
    QList<EngineEvent> events;
    std::optional<EngineError> error;
};

QCoro::Task<StreamResult> drain(EngineEventStream stream);
// The whole turn, within a time limit that fails the test instead of hanging it.
StreamResult runToEnd(EngineEventStream stream,
                      std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace zellori::testing

// Readable failure messages for the values these tests compare.
inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

namespace zellori {
inline void PrintTo(const EngineError& error, std::ostream* os) {
    static const char* const kinds[] = {"engine", "platform", "cancelled"};
    *os << kinds[static_cast<int>(error.kind)] << " error \"" << error.description.toStdString()
        << '"';
}
}  // namespace zellori
