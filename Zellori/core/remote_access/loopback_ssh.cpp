// One TCP connection to this computer's SSH server.
#include "Zellori/core/remote_access/loopback_ssh.h"

#include <chrono>
#include <coroutine>
#include <utility>

#include <QHostAddress>
#include <QTimer>

#include "Zellori/core/remote_access/access_error.h"
#include "Zellori/core/remote_access/access_failure.h"

namespace zellori {
namespace {

using namespace std::chrono_literals;

// Connects to the SSH server on the loopback address and moves bytes to and from it as coroutines.
// `connect` has to succeed before `receive` or `send` can do anything; each of them loops over the
// socket's state and waits on SocketActivity between rounds. A wake-up carries no reason, so the
// loop checks everything again, and the order of its checks decides which result or error the
// caller gets. `cancel` ends the connection for good, whereas a cancellation token stops a single
// call.
constexpr auto connectTimeout = 5s;

// Resumes the waiting coroutine, once and from the event loop, on any news of the socket or
// the cancellation.
class SocketActivity {
public:
    SocketActivity(QTcpSocket* socket, Cancellation* cancellation)
        : socket_(socket), cancellation_(cancellation) {}

    // A cancellation that has already happened will not signal again, so waiting for it could last
    // forever.
    bool await_ready() const noexcept { return cancellation_->isCancelled(); }
    void await_suspend(std::coroutine_handle<> waiting) {
        receiver_.reset(new QObject);
        // Several signals may be queued before the coroutine runs, for instance `connected` and
        // `stateChanged` together. The shared flag lets the first resume it and turns the rest
        // into no-ops; resuming the same handle twice would be undefined behavior. The lambda
        // holds its own copies because the awaiter may be gone by then.
        auto woken = std::make_shared<bool>(false);
        auto wake = [woken, waiting] {
            if (!std::exchange(*woken, true))
                waiting.resume();
        };
        QObject* receiver = receiver_.get();
        QObject::connect(socket_, &QTcpSocket::connected, receiver, wake, Qt::QueuedConnection);
        QObject::connect(socket_, &QTcpSocket::readyRead, receiver, wake, Qt::QueuedConnection);
        QObject::connect(socket_, &QTcpSocket::bytesWritten, receiver, wake, Qt::QueuedConnection);
        QObject::connect(socket_, &QTcpSocket::stateChanged, receiver, wake, Qt::QueuedConnection);
        QObject::connect(socket_, &QTcpSocket::errorOccurred, receiver, wake, Qt::QueuedConnection);
        QObject::connect(cancellation_, &Cancellation::cancelled, receiver, wake,
                         Qt::QueuedConnection);
    }
    // Runs inside a call delivered to the receiver, which therefore must not be deleted on the
    // spot; DeleteLater leaves that to the event loop.
    void await_resume() noexcept { receiver_.reset(); }

private:
    struct DeleteLater {
        void operator()(QObject* object) const { object->deleteLater(); }
    };

    QTcpSocket* socket_;
    Cancellation* cancellation_;
    std::unique_ptr<QObject, DeleteLater> receiver_;
};

RemoteAccessError closedError() {
    return RemoteAccessError(RemoteAccessError::Case::closed);
}

}  // namespace

void RemoteAccessLoopbackSSH::DeleteLater::operator()(QTcpSocket* socket) const {
    socket->abort();
    socket->deleteLater();
}

RemoteAccessLoopbackSSH::RemoteAccessLoopbackSSH(std::uint16_t port)
    : port_(port), socket_(new QTcpSocket) {
    // What the server sends waits in the socket only up to two chunks; beyond that the server
    // is held back until the relay has taken what it has.
    socket_->setReadBufferSize(2 * maximumReceiveBytes);
}

QCoro::Task<void> RemoteAccessLoopbackSSH::connect(CancellationToken cancellation) {
    if (cancelled_)
        throw closedError();
    // A timer of its own signals the deadline as one more cancellation.
    auto deadline = Cancellation::create();
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, deadline.get(), &Cancellation::cancel);
    QObject::connect(cancellation.get(), &Cancellation::cancelled, deadline.get(),
                     &Cancellation::cancel);
    timer.start(connectTimeout);
    socket_->connectToHost(QHostAddress(QHostAddress::LocalHost), port_);
    for (;;) {
        // The caller's token also cancels `deadline`, so it is tested first: otherwise a cancelled
        // call would be reported as a timeout. After five seconds with no answer only `deadline`
        // is set, and the call ends as unavailable.
        if (cancellation->isCancelled()) {
            socket_->abort();
            throw CancellationFailure();
        }
        if (cancelled_)
            throw closedError();
        // Tested before the deadline, so a connection completed just as the time runs out still
        // counts.
        if (socket_->state() == QAbstractSocket::ConnectedState) {
            // SSH is interactive: each relayed piece goes to the server at once.
            socket_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            co_return;
        }
        if (socket_->state() == QAbstractSocket::UnconnectedState) {
            throw PlatformFailure(socket_->errorString());
        }
        if (deadline->isCancelled()) {
            socket_->abort();
            throw RemoteAccessError(RemoteAccessError::Case::unavailable);
        }
        co_await SocketActivity(socket_.get(), deadline.get());
    }
}

QCoro::Task<QByteArray> RemoteAccessLoopbackSSH::receive(CancellationToken cancellation) {
    for (;;) {
        if (cancellation->isCancelled())
            throw CancellationFailure();
        // Buffered bytes go out before the state is examined, so the last output of a server that
        // has already closed is still delivered, one chunk per call.
        if (socket_->bytesAvailable() > 0)
            co_return socket_->read(maximumReceiveBytes);
        if (cancelled_)
            throw closedError();
        if (socket_->state() != QAbstractSocket::ConnectedState) {
            // UnknownSocketError is what a socket reports when no error was recorded, so it is
            // treated as an ordinary close.
            if (socket_->error() == QAbstractSocket::RemoteHostClosedError ||
                socket_->error() == QAbstractSocket::UnknownSocketError)
                throw closedError();
            throw PlatformFailure(socket_->errorString());
        }
        co_await SocketActivity(socket_.get(), cancellation.get());
    }
}

QCoro::Task<void> RemoteAccessLoopbackSSH::send(QByteArray bytes, CancellationToken cancellation) {
    if (cancelled_)
        throw closedError();
    // `write` only queues the bytes. The loop below waits until the queue is empty, which keeps a
    // fast sender from piling up data in memory; empty input returns without waiting.
    if (socket_->state() != QAbstractSocket::ConnectedState || socket_->write(bytes) < 0) {
        throw PlatformFailure(socket_->errorString());
    }
    for (;;) {
        // The socket is not aborted here, so bytes already queued may still reach the server.
        // Sending them again after a cancellation could duplicate them.
        if (cancellation->isCancelled())
            throw CancellationFailure();
        if (cancelled_)
            throw closedError();
        if (socket_->bytesToWrite() == 0)
            co_return;
        if (socket_->state() != QAbstractSocket::ConnectedState) {
            throw PlatformFailure(socket_->errorString());
        }
        co_await SocketActivity(socket_.get(), cancellation.get());
    }
}

void RemoteAccessLoopbackSSH::cancel() {
    // The flag is set before the abort, so a woken call finds it and reports a close rather than a
    // platform failure. A second call does nothing.
    if (std::exchange(cancelled_, true))
        return;
    // Pending calls wake on the state change.
    socket_->abort();
}

}  // namespace zellori
