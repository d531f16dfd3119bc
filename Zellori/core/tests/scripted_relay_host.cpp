// A stand-in relay host on 127.0.0.1.
#include "Zellori/core/tests/scripted_relay_host.h"

#include "Zellori/core/mac_access_failure.h"

namespace zellori::testing {

// Answers GET and POST requests on a loopback port by recording each one with its time and passing
// it to the handler the test has set, or with 404 when there is none. httplib calls dispatch on
// pool threads while the test swaps handlers and reads the record, so mutex_ guards both. The free
// functions at the end pump the event loop and turn a task's failure into a value or text.
ScriptedRelayHost::ScriptedRelayHost() {
    auto dispatch = [this](const httplib::Request& request, httplib::Response& response) {
        httplib::Headers headers = request.headers;
        // httplib adds these four itself. Without them the record holds what the client sent.
        for (const char* name : {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"})
            headers.erase(name);
        Handler handler;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back({request.method, request.path, std::move(headers), request.body,
                                 std::chrono::steady_clock::now()});
            // Copied so that the handler runs without the lock: a slow one must not hold up other
            // requests or calls to requests.
            handler = handler_;
        }
        if (handler)
            handler(request, response);
        else
            response.status = 404;
    };
    server_.Get(".*", dispatch);
    server_.Post(".*", dispatch);
    // Relay clients keep many requests waiting at once.
    server_.new_task_queue = [] { return new httplib::ThreadPool(40); };
    server_.set_keep_alive_timeout(1);
    server_.set_tcp_nodelay(true);
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0)
        throw std::runtime_error("cannot bind a loopback port");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Waits at most 1000 times 5 ms, 5 seconds in all.
    for (int wait = 0; wait < 1000 && !server_.is_running(); ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!server_.is_running()) {
        // The destructor doesn't run when a constructor throws, and destroying a joinable thread
        // ends the process.
        server_.stop();
        thread_.join();
        throw std::runtime_error("the loopback server did not start");
    }
}

ScriptedRelayHost::~ScriptedRelayHost() {
    server_.stop();
    thread_.join();
}

QUrl ScriptedRelayHost::origin() const {
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port_));
}

void ScriptedRelayHost::handle(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

std::vector<RecordedRequest> ScriptedRelayHost::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<RecordedRequest> ScriptedRelayHost::requestsTo(const std::string& suffix) const {
    std::vector<RecordedRequest> matching;
    // requests returns a copy, so moving elements out leaves the record whole.
    for (RecordedRequest& request : requests()) {
        if (request.path.ends_with(suffix))
            matching.push_back(std::move(request));
    }
    return matching;
}

void settle() {
    // The condition is never true, so the loop runs for the full 300 ms.
    processEventsUntil([] { return false; }, std::chrono::milliseconds(300));
}

std::exception_ptr failureOf(QCoro::Task<void> task, std::chrono::milliseconds limit) {
    std::exception_ptr failure;
    bool done = false;
    collectVoid(std::move(task), &failure, &done);
    if (!processEventsUntil([&] { return done; }, limit))
        throw std::runtime_error("the task did not finish in time");
    // Null when the task ended without an exception.
    return failure;
}

std::string describe(const std::exception_ptr& failure) {
    return failure ? failureDescription(failure).toStdString() : std::string();
}

}  // namespace zellori::testing
