// Reads this device's chat credential: from the keyring, or from the user's own zellori-host.
#include "Zellori/core/engines/chat_authentication.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

#include <QFile>

#include "Zellori/core/engines/chat_host.h"
#include "Zellori/core/secrets/secret_store.h"
#include "common/file_descriptor.h"
#include "common/hex.h"

namespace zellori {
namespace {

// The device secret is always written as the lower-case hexadecimal of 32 bytes; anything else
// was not written by pairing and is not sent. Bytes outside that set (invalid UTF-8 included)
// fail here too.
bool isCredential(const QByteArray& data) {
    return isHexLower(std::string_view(data.constData(), std::size_t(data.size())), 32);
}

// A token file is a line of text; anything longer was not written for this.
constexpr qsizetype maximumTokenFileBytes = 4096;

// $XDG_RUNTIME_DIR when it is a folder of this user that no one else may enter, the only kind
// zellori-host publishes its token in: a token in any other folder may be another user's.
std::optional<QByteArray> privateRuntimeFolder() {
    const QByteArray folder = qgetenv("XDG_RUNTIME_DIR");
    struct stat status {};
    if (!folder.startsWith('/') || ::lstat(folder.constData(), &status) != 0 ||
        !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() || (status.st_mode & 077) != 0)
        return std::nullopt;
    return folder;
}

}  // namespace

std::variant<QByteArray, TokenFileError> readTokenFile(const QByteArray& path, bool followLinks) {
    auto failed = [](int error) {
        return TokenFileError{error, QString::fromLocal8Bit(std::strerror(error))};
    };
    const FileDescriptor descriptor(::open(
        path.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW)));
    if (!descriptor)
        return failed(errno);
    struct stat status {};
    if (::fstat(descriptor.get(), &status) != 0)
        return failed(errno);
    if (!S_ISREG(status.st_mode))
        return TokenFileError{0, QStringLiteral("it is not a file")};
    QFile file;
    if (!file.open(descriptor.get(), QIODevice::ReadOnly, QFileDevice::DontCloseHandle))
        return TokenFileError{0, file.errorString()};
    const QByteArray contents = file.read(maximumTokenFileBytes + 1);
    if (contents.size() > maximumTokenFileBytes)
        return QByteArray();
    return contents.trimmed();
}

QUrl ChatAuthentication::defaultOrigin() {
    return QUrl(QString::fromUtf8(chatHostOrigin));
}

QUrl ChatAuthentication::endpoint(QUrl origin, const QString& path) {
    QString base = origin.path();
    if (!base.endsWith(QLatin1Char('/')))
        base += QLatin1Char('/');
    origin.setPath(base + path);
    return origin;
}

ChatToken ChatAuthentication::localHostToken(quint16 port) {
    const std::optional<QByteArray> folder = privateRuntimeFolder();
    if (!folder)
        return CLIEngineError(QStringLiteral(
            "Cannot find the local Zellori host's token: the runtime folder (XDG_RUNTIME_DIR) is "
            "not set or not this user's alone."));
    const QByteArray path = *folder + "/zellori-host-" + QByteArray::number(port) + ".token";
    auto unreadable = [&path](const QString& why) {
        return CLIEngineError(
            QStringLiteral("Cannot read the local Zellori host's token file %1: %2")
                .arg(QString::fromLocal8Bit(path), why));
    };
    // Not through a link: what is read is a file in the folder itself.
    const std::variant<QByteArray, TokenFileError> read = readTokenFile(path, false);
    if (const auto* error = std::get_if<TokenFileError>(&read)) {
        if (error->error == ENOENT)
            return CLIEngineError(QStringLiteral(
                "The local Zellori host is not running. Start it with: systemctl --user start "
                "zellori-host"));
        return unreadable(error->text);
    }
    const QByteArray& token = std::get<QByteArray>(read);
    if (!isCredential(token))
        return CLIEngineError(
            QStringLiteral("The local Zellori host's token file %1 holds no token.")
                .arg(QString::fromLocal8Bit(path)));
    return QString::fromLatin1(token);
}

QCoro::Task<ChatToken> ChatAuthentication::token() {
    if (localChatHostPort != 0)
        co_return localHostToken(localChatHostPort);
    SecretResult result =
        co_await SecretStore::lookup(QString::fromUtf8(credentialService), defaultOrigin().host());
    if (result.status == SecretStatus::notFound) {
        co_return CLIEngineError(QStringLiteral(
            "This device has no saved chat pairing. Restore its existing keyring credential or "
            "complete owner-approved device setup."));
    }
    if (result.status != SecretStatus::success || !isCredential(result.data))
        co_return CLIEngineError(
            QStringLiteral("Cannot access this device's chat credential in the keyring."));
    co_return QString::fromLatin1(result.data);
}

}  // namespace zellori
