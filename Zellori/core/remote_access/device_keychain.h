// This computer's two remote-access items in the keyring: the enrollment record and the chat
// credential, each under its service with the relay host's name as account.
#pragma once

#include <optional>

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <variant>

#include "Zellori/core/remote_access/setup_failure.h"

namespace zellori {

class RemoteAccessDeviceKeychain {
public:
    static constexpr char enrollmentService[] = "com.brannoc.zellori.mac-access";
    static constexpr char chatService[] = "com.brannoc.zellori.chat-device";

    // The items' account; by default the host name of the chat-and-relay host.
    explicit RemoteAccessDeviceKeychain(QString account = {});

    // The item's data, nothing when there is none, or the failure.
    using ReadResult = std::variant<std::optional<QByteArray>, RemoteAccessSetupFailure>;
    QCoro::Task<ReadResult> read(QString service) const;

    // Stores `data`; an existing item is replaced unless `onlyIfAbsent`, when it is kept and the
    // save still succeeds. The failure, if any.
    QCoro::Task<std::optional<RemoteAccessSetupFailure>> save(QByteArray data, QString service,
                                                              bool onlyIfAbsent) const;

    // Deletes the chat credential only when it is `secret`: a credential of another pairing
    // stays. The failure, if any.
    QCoro::Task<std::optional<RemoteAccessSetupFailure>> removeChatIfOwned(QString secret) const;

    const QString& account() const { return account_; }

private:
    QString account_;
};

}  // namespace zellori
