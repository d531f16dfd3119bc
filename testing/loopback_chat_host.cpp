// A stand-in chat host on 127.0.0.1 and a bounded turn runner for the remote engine's tests.
#include "testing/loopback_chat_host.h"

#include <gtest/gtest.h>

namespace zellori::testing {

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
    auto found = headers.find(name);
    // An absent header gives nothing, which a test can tell from one sent with an empty value.
    if (found == headers.end())
        return std::nullopt;
    return found->second;
}

RecordedRequest recordOf(const httplib::Request& request) {
    // httplib files the connection's addresses among the headers; they are not sent ones.
    httplib::Headers headers = request.headers;
    for (const char* name : {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"})
        headers.erase(name);
    // The time is taken when the handler runs, after httplib has read the request's body.
    return {request.method, request.path, std::move(headers), request.body,
            std::chrono::steady_clock::now()};
}

LoopbackChatHost::LoopbackChatHost(std::string turnPath) {
    auto record = [this](const httplib::Request& request) {
        RecordedRequest recorded = recordOf(request);
        // Handlers run on the server's threads while the test reads from its own, so the list
        // needs the lock. The copy is made before taking it.
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(recorded));
    };
    // httplib tries routes in the order they were registered, so this one must come before the
    // catch-all patterns.
    server_.Post(turnPath,
                 [this, record](const httplib::Request& request, httplib::Response& response) {
                     record(request);
                     Handler handler;
                     {
                         // The handler is copied out and called without the lock, so a slow one
                         // does not block requests() or answer(). With two handlers, successive
                         // requests take indexes 0, 1, 1; with none, the answer is 500.
                         std::lock_guard lock(mutex_);
                         if (!handlers_.empty())
                             handler = handlers_[std::min(answered_++, handlers_.size() - 1)];
                     }
                     if (handler)
                         handler(request, response);
                     else
                         response.status = 500;
                 });
    auto notFound = [record](const httplib::Request& request, httplib::Response& response) {
        record(request);
        response.status = 404;
    };
    server_.Get(".*", notFound);
    server_.Post(".*", notFound);
    // One request per connection: a kept-alive idle connection would hold up `stop` for the
    // server's keep-alive timeout.
    server_.set_keep_alive_max_count(1);
    // Comes last, because requests can arrive as soon as the server listens and the routes must be
    // in place by then.
    port_ = serveInBackground(server_, thread_);
}

LoopbackChatHost::~LoopbackChatHost() {
    // The thread uses server_, so it must have ended before the members are destroyed; stop makes
    // its listening loop return.
    server_.stop();
    thread_.join();
}

QUrl LoopbackChatHost::origin() const {
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port_));
}

void LoopbackChatHost::answer(std::vector<Handler> handlers) {
    std::lock_guard lock(mutex_);
    handlers_ = std::move(handlers);
    // A new script starts at its first handler, however many requests came before. Recorded
    // requests are kept.
    answered_ = 0;
}

std::vector<RecordedRequest> LoopbackChatHost::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

LoopbackChatHost::Handler respond(int status, std::string body, std::string contentType,
                                  std::multimap<std::string, std::string> headers) {
    // Captures copies, as the handler outlives this call and may answer several requests.
    return [=](const httplib::Request&, httplib::Response& response) {
        response.status = status;
        for (const auto& [name, value] : headers)
            response.set_header(name, value);
        response.set_content(body, contentType);
    };
}

LoopbackChatHost::Handler streamPieces(std::vector<std::string> pieces) {
    // The provider below runs after the handler has returned, so it shares ownership of the pieces
    // instead of referring to the handler's copy.
    return [pieces = std::make_shared<std::vector<std::string>>(std::move(pieces))](
               const httplib::Request&, httplib::Response& response) {
        response.status = 200;
        response.set_chunked_content_provider("application/x-ndjson",
                                              [pieces](std::size_t, httplib::DataSink& sink) {
                                                  // A single provider call writes all the pieces. A
                                                  // failed write returns false, which abandons the
                                                  // response; done ends the chunked body.
                                                  for (const std::string& piece : *pieces) {
                                                      if (!sink.write(piece.data(), piece.size()))
                                                          return false;
                                                  }
                                                  sink.done();
                                                  return true;
                                              });
    };
}

std::string providerLine(const std::string& data) {
    // The data goes in as raw JSON, so it must be a complete value without line feeds, as one line
    // is one record.
    return "{\"type\":\"provider\",\"data\":" + data + "}\n";
}

std::string claudeText(const std::string& text) {
    // The text is not escaped: a quotation mark or line feed in it must already be written as a
    // JSON escape.
    return providerLine(R"({"type":"assistant","message":{"content":[{"type":"text","text":")" +
                        text + "\"}]}}");
}

QCoro::Task<StreamResult> drain(EngineEventStream stream) {
    StreamResult result;
    while (auto event = co_await stream.next())
        result.events.push_back(std::move(*event));
    // Read only after next has returned nothing, when the stream has ended.
    result.error = stream.error();
    co_return result;
}

namespace {

// Takes the shared pointer by value, so the coroutine keeps the result's storage alive even if
// runToEnd has timed out and returned.
QCoro::Task<void> keepResult(QCoro::Task<StreamResult> task,
                             std::shared_ptr<std::optional<StreamResult>> result) {
    *result = co_await std::move(task);
}

}  // namespace

StreamResult runToEnd(EngineEventStream stream, std::chrono::milliseconds limit) {
    auto result = std::make_shared<std::optional<StreamResult>>();
    // The task runs to its first suspension here, then continues from the event loop that the next
    // line drives.
    keepResult(drain(std::move(stream)), result);
    bool ended = processEventsUntil([&result] { return result->has_value(); }, limit);
    EXPECT_TRUE(ended) << "the turn did not end in time";
    // EXPECT_TRUE records the failure without leaving the function, so a timeout still needs a
    // value to return: an empty result.
    return ended ? std::move(**result) : StreamResult{};
}

}  // namespace zellori::testing
