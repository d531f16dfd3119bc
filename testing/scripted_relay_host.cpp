// A stand-in relay host on 127.0.0.1.
#include "testing/scripted_relay_host.h"

#include "Zellori/core/remote_access/access_failure.h"

namespace zellori::testing {

ScriptedRelayHost::ScriptedRelayHost() {
    auto dispatch = [this](const httplib::Request& request, httplib::Response& response) {
        // The request is recorded before it is answered, so a test that has received an answer
        // also finds its request in requests().
        RecordedRequest recorded = recordOf(request);
        Handler handler;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(std::move(recorded));
            // The handler is copied so that it runs outside the lock. One that blocks then holds
            // up neither other requests nor handle(), and it may itself call requests().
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
    // An idle kept-alive connection occupies a thread of the pool, so it is given up after one
    // second.
    server_.set_keep_alive_timeout(1);
    server_.set_tcp_nodelay(true);
    // The routes and settings above must be complete before the server starts to listen.
    port_ = serveInBackground(server_, thread_);
}

ScriptedRelayHost::~ScriptedRelayHost() {
    // Ends the listening loop so that join() can return, before the members the handler uses are
    // destroyed.
    server_.stop();
    thread_.join();
}

QUrl ScriptedRelayHost::origin() const {
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port_));
}

void ScriptedRelayHost::handle(Handler handler) {
    std::lock_guard lock(mutex_);
    // Requests already being answered finish with the copy of the handler they took; later ones
    // get the new one.
    handler_ = std::move(handler);
}

std::vector<RecordedRequest> ScriptedRelayHost::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<RecordedRequest> ScriptedRelayHost::requestsTo(const std::string& suffix) const {
    std::vector<RecordedRequest> matching;
    for (RecordedRequest& request : requests()) {
        // requests() gave a copy, so moving entries out of it leaves the recorded list whole.
        if (request.path.ends_with(suffix))
            matching.push_back(std::move(request));
    }
    return matching;
}

void settle() {
    // The condition never holds, so the event loop runs for the full 300 ms.
    processEventsUntil([] { return false; }, std::chrono::milliseconds(300));
}

std::exception_ptr failureOf(QCoro::Task<void> task, std::chrono::milliseconds limit) {
    std::exception_ptr failure;
    bool done = false;
    // collectVoid() sets `done` on success and on failure alike, so the wait below ends either way
    // and `failure` tells the two apart.
    collectVoid(std::move(task), &failure, &done);
    if (!processEventsUntil([&] { return done; }, limit))
        throw std::runtime_error("the task did not finish in time");
    return failure;
}

std::string describe(const std::exception_ptr& failure) {
    return failure ? failureDescription(failure).toStdString() : std::string();
}

}  // namespace zellori::testing
