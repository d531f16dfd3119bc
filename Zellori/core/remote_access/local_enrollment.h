// This computer's enrollment for remote access: its identity at the relay host and the local
// record of the enrollment, kept in the keyring.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include <QCoro/QCoroTask>
#include <nlohmann/json.hpp>

#include "Zellori/core/remote_access/device_keychain.h"

namespace zellori {

struct RemoteAccessIdentity {
    std::string id;      // 32 lower-case hex characters
    std::string secret;  // 64 lower-case hex characters

    // A new identity from the secure random source; throws RemoteAccessError (unavailable) when
    // the source fails.
    static RemoteAccessIdentity make();

    bool operator==(const RemoteAccessIdentity&) const = default;
};

struct RemoteAccessLocalEnrollment {
    RemoteAccessIdentity identity;
    std::string hostKey;
    std::string name;
    std::string user;
    std::optional<std::string> clientKey;
    bool enabled = false;
    std::optional<bool> revocationPending;

    bool operator==(const RemoteAccessLocalEnrollment&) const = default;

    // Compact JSON without the optional keys that are absent.
    std::string encoded() const;
    // The record in `data`, checked: a hex identity, canonical keys, and `currentUser` as its
    // user. Throws RemoteAccessSetupFailure (text that is not JSON, without quoting it, and the
    // checks), nlohmann::json errors (missing or mistyped members) or RemoteAccessError.
    static RemoteAccessLocalEnrollment decode(const std::string& data,
                                              const std::string& currentUser);

    // The login user running this process.
    static std::string currentUser();

    // The stored record, nothing when there is none, or why it cannot be used (a keyring
    // failure or a check above, as text).
    using LoadResult = std::variant<std::optional<RemoteAccessLocalEnrollment>, QString>;
    static QCoro::Task<LoadResult> load(const RemoteAccessDeviceKeychain& keychain);
    // Overwrites the stored record; the failure, if any.
    QCoro::Task<std::optional<RemoteAccessSetupFailure>> save(
        const RemoteAccessDeviceKeychain& keychain) const;
};

}  // namespace zellori
