// One HTTP request of the app and the waiting on its reply from coroutines on the UI thread,
// shared by everything that talks to the chat-and-relay host.
#pragma once

#include <chrono>
#include <coroutine>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QTimer>

#include "Zellori/core/async/cancellation.h"

namespace zellori {

// A session that keeps nothing between requests: no cookies, no cache, no proxy, and no
// redirect followed. Released from the event loop, since the last reference may go while Qt is
// inside one of the session's own calls.
std::shared_ptr<QNetworkAccessManager> makeEphemeralSession();

// Resumes the waiting coroutine when the reply has news (its head, bytes, its end) or the work is
// cancelled. Resumption always comes from the event loop, never from inside the call that
// emitted the signal (an abort, a stop), so the coroutine cannot run under its caller's feet.
class ReplyActivity {
public:
    ReplyActivity(QNetworkReply* reply, Cancellation* cancellation)
        : reply_(reply), cancellation_(cancellation) {}

    bool await_ready() const noexcept;
    void await_suspend(std::coroutine_handle<> waiting);
    void await_resume() noexcept { receiver_.reset(); }

private:
    struct DeleteLater {
        void operator()(QObject* object) const { object->deleteLater(); }
    };

    QNetworkReply* reply_;
    Cancellation* cancellation_;
    std::unique_ptr<QObject, DeleteLater> receiver_;
};

// One request and its reply, aborted when the exchange is dropped before the reply has ended.
// The request's own transfer timeout bounds the idle time; `resourceTimeout` the whole exchange.
class HttpExchange {
public:
    HttpExchange(QNetworkAccessManager& session, const QNetworkRequest& request,
                 const QByteArray& verb, const QByteArray& body,
                 std::chrono::milliseconds resourceTimeout);
    HttpExchange(const HttpExchange&) = delete;
    HttpExchange& operator=(const HttpExchange&) = delete;

    QNetworkReply* reply() const { return reply_.get(); }
    std::optional<int> status() const;
    // A failure below HTTP: no connection, a timeout, a connection that broke. An HTTP error
    // status alone is not one (Qt reports those as errors too).
    bool brokeOff() const;
    // What went wrong below HTTP, for the user.
    QString transportErrorText() const;

    // Waits for the status line and headers, or for the end without them.
    QCoro::Task<void> waitForHead(Cancellation& cancellation);
    // Up to `limit` bytes of the body, or the first `limit` + 1 when there are more; nothing when
    // cancelled first.
    QCoro::Task<std::optional<QByteArray>> readBody(Cancellation& cancellation, qsizetype limit);

private:
    struct AbortAndDeleteLater {
        void operator()(QNetworkReply* reply) const;
    };

    std::unique_ptr<QNetworkReply, AbortAndDeleteLater> reply_;
    QTimer deadline_;
    bool timedOut_ = false;
};

}  // namespace zellori
