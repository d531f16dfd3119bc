// One TCP connection to this computer's SSH server on the loopback address: the relay's probe
// that the server takes connections, and the local end of every bridged channel.
#pragma once

#include <cstdint>
#include <memory>

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QTcpSocket>

#include "Zellori/core/async/cancellation.h"

namespace zellori {

class RemoteAccessLoopbackSSH {
public:
    static constexpr std::uint16_t sshPort = 22;
    static constexpr qint64 maximumReceiveBytes = 65'536;

    // Made, not started. Lives on the thread that uses it.
    explicit RemoteAccessLoopbackSSH(std::uint16_t port = sshPort);
    RemoteAccessLoopbackSSH(const RemoteAccessLoopbackSSH&) = delete;
    RemoteAccessLoopbackSSH& operator=(const RemoteAccessLoopbackSSH&) = delete;

    // Connects to 127.0.0.1 within 5 seconds. Throws PlatformFailure (refused),
    // RemoteAccessError (unavailable: not ready in time; closed: cancelled by `cancel`),
    // CancellationFailure.
    QCoro::Task<void> connect(CancellationToken cancellation);
    // Between 1 and 65,536 bytes from the server. Throws RemoteAccessError (closed: the server
    // ended the stream or the connection was cancelled), PlatformFailure, CancellationFailure.
    QCoro::Task<QByteArray> receive(CancellationToken cancellation);
    // Writes all of `bytes` and waits until the system took them. Throws like `receive`.
    QCoro::Task<void> send(QByteArray bytes, CancellationToken cancellation);
    // Closes the connection at once; pending and later calls fail.
    void cancel();

private:
    struct DeleteLater {
        void operator()(QTcpSocket* socket) const;
    };

    std::uint16_t port_;
    std::unique_ptr<QTcpSocket, DeleteLater> socket_;
    bool cancelled_ = false;
};

}  // namespace zellori
