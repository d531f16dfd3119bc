// One relayed SSH connection.
#include "Zellori/core/remote_access/ssh_connection.h"

#include <exception>
#include <optional>

#include "Zellori/core/remote_access/access_error.h"
#include "Zellori/core/remote_access/access_failure.h"
#include "Zellori/core/remote_access/loopback_ssh.h"

namespace zellori::RemoteAccessSSHConnection {
namespace {

// Which direction ended first, and how; the first to end stops the other.
struct BridgeEnd {
    CancellationToken stop = Cancellation::create();
    std::shared_ptr<RemoteAccessLoopbackSSH> ssh;
    std::optional<std::exception_ptr> first;

    // Both directions call this when they leave their loops, and the first call decides the
    // bridge's result. Once `stop` is cancelled a failure counts as a consequence of that
    // cancellation, so a null pointer is stored instead. That is why `first` has to be set before
    // `stop->cancel()`: the other way round, every real failure would be dropped. A later call
    // leaves `first` as it is and merely repeats the cancelling.
    void ended(std::exception_ptr failure) {
        if (!first)
            first = stop->isCancelled() ? nullptr : failure;
        ssh->cancel();
        stop->cancel();
    }
};

QCoro::Task<void> relayToSSH(std::string channel, std::shared_ptr<RemoteAccessHTTP> http,
                             std::shared_ptr<BridgeEnd> end) {
    std::exception_ptr failure;
    try {
        while (!end->stop->isCancelled()) {
            QByteArray reply = co_await http->request(channel, "read", "{}", end->stop);
            RemoteAccessChunk chunk = RemoteAccessChunk::decode(reply);
            if (!chunk.data.isEmpty())
                co_await end->ssh->send(chunk.data, end->stop);
            // Checked after the data is sent, because the last chunk may carry bytes as well as
            // `closed`.
            if (chunk.closed)
                break;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    end->ended(failure);
}

QCoro::Task<void> sshToRelay(std::string channel, std::shared_ptr<RemoteAccessHTTP> http,
                             std::shared_ptr<BridgeEnd> end) {
    std::exception_ptr failure;
    try {
        while (!end->stop->isCancelled()) {
            QByteArray bytes = co_await end->ssh->receive(end->stop);
            if (bytes.isEmpty() || bytes.size() > RemoteAccessLoopbackSSH::maximumReceiveBytes)
                throw RemoteAccessError(RemoteAccessError::Case::invalidResponse);
            // Awaited before the next receive, so one write is in flight at a time and the bytes
            // reach the host in order.
            co_await http->request(channel, "write", bytes, end->stop);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    end->ended(failure);
}

}  // namespace

QCoro::Task<void> run(std::string channel, std::shared_ptr<RemoteAccessHTTP> http,
                      std::uint16_t sshPort, CancellationToken cancellation) {
    auto end = std::make_shared<BridgeEnd>();
    end->ssh = std::make_shared<RemoteAccessLoopbackSSH>(sshPort);
    // Cancelling the bridge cancels its connection and both directions.
    QObject::connect(cancellation.get(), &Cancellation::cancelled, end->stop.get(),
                     [end = std::weak_ptr<BridgeEnd>(end)] {
                         // A weak pointer, since a strong one held by the connection would keep
                         // the bridge alive as long as the caller's token.
                         if (auto bridge = end.lock()) {
                             bridge->ssh->cancel();
                             bridge->stop->cancel();
                         }
                     });
    try {
        co_await end->ssh->connect(cancellation);
    } catch (...) {
        end->ssh->cancel();
        throw;
    }
    // QCoro tasks start when they are called, so both directions already run side by side; the two
    // awaits below just wait for both to finish.
    QCoro::Task<void> incoming = relayToSSH(channel, http, end);
    QCoro::Task<void> outgoing = sshToRelay(channel, http, end);
    co_await incoming;
    co_await outgoing;
    end->ssh->cancel();
    if (end->first && *end->first)
        std::rethrow_exception(*end->first);
}

}  // namespace zellori::RemoteAccessSSHConnection
