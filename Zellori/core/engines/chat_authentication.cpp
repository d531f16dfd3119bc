// Reads this device's chat credential from the keyring.
#include "Zellori/core/engines/chat_authentication.h"

#include <string_view>

#include "Zellori/core/engines/chat_host.h"
#include "Zellori/core/secrets/secret_store.h"
#include "common/hex.h"

namespace zellori {
namespace {

// The device secret is always written as the lower-case hexadecimal of 32 bytes; anything else
// was not written by pairing and is not sent. Bytes outside that set (invalid UTF-8 included)
// fail here too.
bool isCredential(const QByteArray& data) {
    return isHexLower(std::string_view(data.constData(), std::size_t(data.size())), 32);
}

}  // namespace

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

QCoro::Task<ChatToken> ChatAuthentication::token() {
    SecretResult result =
        co_await SecretStore::lookup(QString::fromUtf8(credentialService), defaultOrigin().host());
    if (result.status == SecretStatus::notFound) {
        co_return CLIEngineError(QStringLiteral(
            "This device has no saved chat pairing. Restore its existing Keychain credential or "
            "complete owner-approved device setup."));
    }
    if (result.status != SecretStatus::success || !isCredential(result.data))
        co_return CLIEngineError(
            QStringLiteral("Cannot access this device's chat credential in Keychain."));
    co_return QString::fromLatin1(result.data);
}

}  // namespace zellori
