// One app at a time per chat archive: an exclusive flock decides which start is the app, and a
// local socket beside the lock carries a later start's request to show the window.
#include "Zellori/ui/single_instance.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <sys/file.h>

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>

#include "Zellori/core/engines/private_directory.h"

namespace zellori {
namespace {

const QByteArray showRequest = QByteArrayLiteral("show\n");
const QByteArray shownAnswer = QByteArrayLiteral("shown\n");
const QByteArray hiddenAnswer = QByteArrayLiteral("hidden\n");
// Requests and answers are one short line; a peer sending more is not this app.
constexpr qint64 longestLine = 64;
constexpr unsigned long retryPauseMilliseconds = 50;

int remainingMilliseconds(const QDeadlineTimer& deadline) {
    return int(std::clamp<qint64>(deadline.remainingTime(), 0, std::numeric_limits<int>::max()));
}

QString systemError() {
    return QString::fromLocal8Bit(std::strerror(errno));
}

}  // namespace

SingleInstance::SingleInstance(QString dataDirectory) : directory_(std::move(dataDirectory)) {}

SingleInstance::~SingleInstance() = default;

SingleInstance::Outcome SingleInstance::start(bool handOver, std::chrono::milliseconds patience) {
    if (std::optional<EngineError> failure = createPrivateDirectory(directory_)) {
        error_ = failure->description;
        return Outcome::unlocked;
    }
    const QString lockPath = QDir(directory_).filePath(QString::fromLatin1(lockName));
    // The file stays when the app ends: removing it could let a later start lock a new file
    // while another start still holds the old one.
    lock_.reset(::open(QFile::encodeName(lockPath).constData(),
                       O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock_) {
        error_ = QStringLiteral("Cannot open the lock file %1: %2").arg(lockPath, systemError());
        return Outcome::unlocked;
    }
    const QString running =
        QStringLiteral("Zellori is already running with the chats in %1.").arg(directory_);
    const QDeadlineTimer deadline(patience);
    for (;;) {
        // Released by the system when the app ends in any way, a crash included.
        if (::flock(lock_.get(), LOCK_EX | LOCK_NB) == 0) {
            listen();
            return Outcome::first;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            error_ = QStringLiteral("Cannot lock %1: %2").arg(lockPath, systemError());
            return Outcome::unlocked;
        }
        if (!handOver) {
            error_ = running;
            return Outcome::elsewhere;
        }
        if (const std::optional<bool> shown = askToShow(deadline)) {
            if (*shown)
                return Outcome::handedOver;
            error_ = running + QStringLiteral(" It could not show its window.");
            return Outcome::elsewhere;
        }
        if (deadline.hasExpired()) {
            error_ = running + QStringLiteral(" It did not answer.");
            return Outcome::elsewhere;
        }
        QThread::msleep(retryPauseMilliseconds);
    }
}

void SingleInstance::listen() {
    const QString path = QDir(directory_).filePath(QString::fromLatin1(socketName));
    server_ = std::make_unique<QLocalServer>();
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    // This process holds the lock, so nothing listens on a socket found there: it was left by an
    // app that ended without closing it.
    QLocalServer::removeServer(path);
    if (!server_->listen(path)) {
        qWarning("Later starts cannot reach this app: %s", qPrintable(server_->errorString()));
        server_.reset();
        return;
    }
    connect(server_.get(), &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* connection = server_->nextPendingConnection())
            answer(connection);
    });
}

void SingleInstance::answer(QLocalSocket* connection) {
    connect(connection, &QLocalSocket::disconnected, connection, &QObject::deleteLater);
    const auto read = [this, connection] {
        if (!connection->canReadLine()) {
            if (connection->bytesAvailable() > longestLine)
                connection->abort();
            return;
        }
        if (connection->readLine(longestLine + 1) != showRequest) {
            connection->abort();
            return;
        }
        const bool shown = showWindow && showWindow();
        connection->write(shown ? shownAnswer : hiddenAnswer);
        connection->disconnectFromServer();
    };
    connect(connection, &QLocalSocket::readyRead, this, read);
    // The request may have come with the connection.
    read();
}

std::optional<bool> SingleInstance::askToShow(const QDeadlineTimer& deadline) const {
    QLocalSocket socket;
    socket.connectToServer(QDir(directory_).filePath(QString::fromLatin1(socketName)));
    if (!socket.waitForConnected(remainingMilliseconds(deadline)))
        return std::nullopt;
    socket.write(showRequest);
    socket.flush();
    while (!socket.canReadLine()) {
        if (socket.bytesAvailable() > longestLine ||
            !socket.waitForReadyRead(remainingMilliseconds(deadline)))
            return std::nullopt;
    }
    const QByteArray answer = socket.readLine(longestLine + 1);
    if (answer == shownAnswer)
        return true;
    if (answer == hiddenAnswer)
        return false;
    return std::nullopt;
}

}  // namespace zellori
