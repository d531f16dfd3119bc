// This computer's two remote-access items in the keyring.
#include "Zellori/core/remote_access/device_keychain.h"

#include "Zellori/core/engines/chat_authentication.h"
#include "Zellori/core/secrets/secret_store.h"

namespace zellori {
namespace {

// Reads, saves and conditionally deletes keyring items through SecretStore, turning its statuses
// into values instead of exceptions. An item is found by its service together with the account
// fixed at construction, so objects with different accounts do not see each other's items. Absence
// is a normal result of `read`, and `removeChatIfOwned` builds on that to decide whether there is
// anything to delete.
RemoteAccessSetupFailure unlockFailure() {
    return RemoteAccessSetupFailure(
        QStringLiteral("Unlock the login keyring and retry in Settings. No access was enabled."));
}

QString labelOf(const QString& service) {
    // Any service other than the chat one gets the enrollment label, so a third service would need
    // its own case here.
    return service == QLatin1String(RemoteAccessDeviceKeychain::chatService)
               ? QStringLiteral("Zellori chat credential")
               : QStringLiteral("Zellori remote access enrollment");
}

// A status the way the platform numbers it, for the message of a failed save.
int statusCode(const SecretResult& result) {
    switch (result.status) {
        case SecretStatus::success:
            return 0;
        case SecretStatus::notFound:
            return -25300;
        case SecretStatus::duplicate:
            return -25299;
        case SecretStatus::failure:
            break;
    }
    return -25291;  // the keyring is not available
}

}  // namespace

RemoteAccessDeviceKeychain::RemoteAccessDeviceKeychain(QString account)
    : account_(account.isEmpty() ? ChatAuthentication::defaultOrigin().host()
                                 : std::move(account)) {}

QCoro::Task<RemoteAccessDeviceKeychain::ReadResult> RemoteAccessDeviceKeychain::read(
    QString service) const {
    // Three outcomes stay apart: an empty optional for no item, a failure for a keyring that
    // cannot be read, and the data. Merging the first two would make a locked keyring look like a
    // computer that was never enrolled.
    const SecretResult result = co_await SecretStore::lookup(service, account_);
    if (result.status == SecretStatus::notFound)
        co_return std::optional<QByteArray>();
    if (result.status != SecretStatus::success)
        co_return unlockFailure();
    co_return std::optional<QByteArray>(result.data);
}

QCoro::Task<std::optional<RemoteAccessSetupFailure>> RemoteAccessDeviceKeychain::save(
    QByteArray data, QString service, bool onlyIfAbsent) const {
    // Adding first lets the keyring itself report an existing item, with no gap between a lookup
    // and the write. Only a duplicate leads to the update, whose status then replaces the first
    // one, so the check below judges whichever call came last.
    SecretResult result = co_await SecretStore::add(service, account_, data, labelOf(service));
    if (result.status == SecretStatus::duplicate) {
        if (onlyIfAbsent)
            co_return std::nullopt;
        result = co_await SecretStore::update(service, account_, data);
    }
    if (result.status == SecretStatus::success)
        co_return std::nullopt;
    co_return RemoteAccessSetupFailure(
        QStringLiteral("Could not save this computer's credential in the keyring (%1).")
            .arg(statusCode(result)));
}

QCoro::Task<std::optional<RemoteAccessSetupFailure>> RemoteAccessDeviceKeychain::removeChatIfOwned(
    QString secret) const {
    const ReadResult stored = co_await read(QString::fromUtf8(chatService));
    if (const auto* failure = std::get_if<RemoteAccessSetupFailure>(&stored))
        co_return *failure;
    const std::optional<QByteArray>& data = std::get<std::optional<QByteArray>>(stored);
    // Nothing stored or a different secret is a success, since the credential to be removed is not
    // there.
    if (!data || *data != secret.toUtf8())
        co_return std::nullopt;
    const SecretResult removed =
        co_await SecretStore::remove(QString::fromUtf8(chatService), account_);
    // An item that vanished after the read also counts as removed.
    if (removed.status == SecretStatus::success || removed.status == SecretStatus::notFound)
        co_return std::nullopt;
    co_return RemoteAccessSetupFailure(QStringLiteral(
        "Could not remove this device's revoked chat credential. Retry after unlocking "
        "the keyring."));
}

}  // namespace zellori
