// The app's line to the relay host, which a test can cut.
#include "Zellori/core/remote_access/tests/host_link.h"

#include <algorithm>
#include <memory>

#include <QTcpSocket>

namespace zellori::testing {
namespace {

// The app's requests on one connection, passed on with the Host the relay host insists on.
struct Requests {
    QByteArray hostHeader;
    QByteArray pending;
    qint64 bodyLeft = 0;

    void pass(QTcpSocket& host) {
        for (;;) {
            if (bodyLeft > 0) {
                const qint64 taken = std::min<qint64>(bodyLeft, pending.size());
                host.write(pending.left(taken));
                pending.remove(0, taken);
                bodyLeft -= taken;
                if (bodyLeft > 0)
                    return;
            }
            const qsizetype end = pending.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            QByteArray head;
            for (const QByteArray& line : pending.left(end).split('\n')) {
                const QByteArray name = line.left(line.indexOf(':')).trimmed().toLower();
                if (name == "content-length")
                    bodyLeft = line.mid(line.indexOf(':') + 1).trimmed().toLongLong();
                head += (name == "host" ? hostHeader : line.trimmed()) + "\r\n";
            }
            host.write(head + "\r\n");
            pending.remove(0, end + 4);
        }
    }
};

}  // namespace

HostLink::HostLink(std::uint16_t hostPort) : hostPort_(hostPort) {
    server_.listen(QHostAddress::LocalHost);
    connect(&server_, &QTcpServer::newConnection, this, &HostLink::accept);
}

QUrl HostLink::origin() const {
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(server_.serverPort()));
}

void HostLink::cut() {
    cut_ = true;
    for (QTcpSocket* socket : findChildren<QTcpSocket*>())
        socket->abort();
}

void HostLink::accept() {
    while (QTcpSocket* client = server_.nextPendingConnection()) {
        client->setParent(this);
        if (cut_) {
            client->abort();
            client->deleteLater();
            continue;
        }
        auto* host = new QTcpSocket(this);
        // Bytes written before the host's side is connected wait in the socket's buffer.
        host->connectToHost(QHostAddress::LocalHost, hostPort_);
        auto requests = std::make_shared<Requests>();
        requests->hostHeader = "Host: 127.0.0.1:" + QByteArray::number(hostPort_);
        connect(client, &QTcpSocket::readyRead, host, [client, host, requests] {
            requests->pending += client->readAll();
            requests->pass(*host);
        });
        connect(host, &QTcpSocket::readyRead, client,
                [client, host] { client->write(host->readAll()); });
        // A side that closes ends the other once its bytes are passed on; any other failure
        // (the host's port refusing, say) ends it at once.
        const auto ended = [](QTcpSocket* from, QTcpSocket* to) {
            connect(from, &QTcpSocket::disconnected, to, [from, to] {
                if (to->isOpen())
                    to->disconnectFromHost();
                from->deleteLater();
            });
            connect(from, &QTcpSocket::errorOccurred, to,
                    [from, to](QAbstractSocket::SocketError error) {
                        if (error == QAbstractSocket::RemoteHostClosedError)
                            return;
                        to->abort();
                        from->deleteLater();
                        to->deleteLater();
                    });
        };
        ended(client, host);
        ended(host, client);
    }
}

}  // namespace zellori::testing
