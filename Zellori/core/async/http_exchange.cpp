// One HTTP request and the waiting on its reply.
#include "Zellori/core/async/http_exchange.h"

#include <utility>

#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkProxy>

namespace zellori {
namespace {

// Cookies would let the host (or whoever answers in its place) tie requests together beyond
// what the credential says; the session keeps none.
class RefusingCookieJar : public QNetworkCookieJar {
public:
    using QNetworkCookieJar::QNetworkCookieJar;
    // The access manager asks its jar for each request's cookies, so an empty list means it adds
    // no Cookie header of its own.
    QList<QNetworkCookie> cookiesForUrl(const QUrl&) const override { return {}; }
    bool setCookiesFromUrl(const QList<QNetworkCookie>&, const QUrl&) override { return false; }
};

}  // namespace

std::shared_ptr<QNetworkAccessManager> makeEphemeralSession() {
    std::shared_ptr<QNetworkAccessManager> session(
        new QNetworkAccessManager, [](QNetworkAccessManager* s) { s->deleteLater(); });
    // The manager takes ownership of the jar. No cache is set either, and a manager has none by
    // default.
    session->setCookieJar(new RefusingCookieJar(session.get()));
    session->setProxy(QNetworkProxy::NoProxy);
    // A redirect ends the exchange as an ordinary 3xx reply, whose status the caller sees.
    session->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    return session;
}

bool ReplyActivity::await_ready() const noexcept {
    // A signal emitted before the wait began is not repeated, so news that has already come must
    // skip the suspension; otherwise the coroutine could sleep on a reply that has ended.
    return cancellation_->isCancelled() || reply_->isFinished() || reply_->bytesAvailable() > 0;
}

void ReplyActivity::await_suspend(std::coroutine_handle<> waiting) {
    receiver_.reset(new QObject);
    // Several signals may be queued before the first one resumes; only that one counts.
    auto woken = std::make_shared<bool>(false);
    // Each connect copies the lambda, and the shared flag makes the copies act as one: with
    // readyRead and finished both queued, the second finds it true and leaves the coroutine alone.
    auto wake = [woken, waiting] {
        if (!std::exchange(*woken, true))
            waiting.resume();
    };
    QObject* receiver = receiver_.get();
    QObject::connect(reply_, &QNetworkReply::metaDataChanged, receiver, wake, Qt::QueuedConnection);
    QObject::connect(reply_, &QNetworkReply::readyRead, receiver, wake, Qt::QueuedConnection);
    QObject::connect(reply_, &QNetworkReply::finished, receiver, wake, Qt::QueuedConnection);
    QObject::connect(cancellation_, &Cancellation::cancelled, receiver, wake, Qt::QueuedConnection);
}

HttpExchange::HttpExchange(QNetworkAccessManager& session, const QNetworkRequest& request,
                           const QByteArray& verb, const QByteArray& body,
                           std::chrono::milliseconds resourceTimeout)
    : reply_(verb == "GET" && body.isEmpty() ? session.get(request)
                                             : session.sendCustomRequest(request, verb, body)) {
    deadline_.setSingleShot(true);
    // The flag goes up before the abort, because the abort finishes the reply at once and whoever
    // looks then must see a timeout.
    QObject::connect(&deadline_, &QTimer::timeout, reply_.get(), [this] {
        timedOut_ = true;
        reply_->abort();
    });
    deadline_.start(resourceTimeout);
}

std::optional<int> HttpExchange::status() const {
    QVariant status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid())
        return std::nullopt;
    return status.toInt();
}

// Qt numbers its content errors from ContentAccessDenied upwards. A 404 gives ContentNotFoundError
// and has a status, so it is not a break; a refused connection lies below that bound and is one.
bool HttpExchange::brokeOff() const {
    QNetworkReply::NetworkError error = reply_->error();
    return timedOut_ || (error != QNetworkReply::NoError &&
                         (error < QNetworkReply::ContentAccessDenied || !status()));
}

QString HttpExchange::transportErrorText() const {
    // Qt's idle timeout aborts the reply the same way a caller's abort would; callers only ask
    // when nobody cancelled, so that abort was the timeout.
    if (timedOut_ || reply_->error() == QNetworkReply::OperationCanceledError)
        return QStringLiteral("The request timed out.");
    return reply_->errorString();
}

QCoro::Task<void> HttpExchange::waitForHead(Cancellation& cancellation) {
    // One wake-up may bring something other than the head, so the conditions are tested again
    // after each.
    while (!status() && !reply_->isFinished() && !cancellation.isCancelled()) {
        co_await ReplyActivity(reply_.get(), &cancellation);
    }
}

QCoro::Task<std::optional<QByteArray>> HttpExchange::readBody(Cancellation& cancellation,
                                                              qsizetype limit) {
    QNetworkReply* reply = reply_.get();
    QByteArray body;
    // Reading on to one byte past the limit shows that there is more. With a limit of 10, a body
    // of 25 bytes returns 11, while one of exactly 10 waits for the reply's end. A reply that
    // broke off also ends the loop, so the caller must ask brokeOff().
    while (body.size() <= limit) {
        if (cancellation.isCancelled())
            co_return std::nullopt;
        if (reply->bytesAvailable() > 0) {
            body += reply->read(limit + 1 - body.size());
        } else if (reply->isFinished()) {
            break;
        } else {
            co_await ReplyActivity(reply, &cancellation);
        }
    }
    co_return body;
}

void HttpExchange::AbortAndDeleteLater::operator()(QNetworkReply* reply) const {
    if (reply->isRunning())
        reply->abort();
    reply->deleteLater();
}

}  // namespace zellori
