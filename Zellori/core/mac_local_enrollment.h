// This computer's enrollment for remote access: its identity at the relay host and the local
// record of the enrollment, kept in the keyring.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include <QCoro/QCoroTask>
#include <nlohmann/json.hpp>

#include "Zellori/core/mac_device_keychain.h"

namespace zellori {

struct MacAccessIdentity {
    std::string id;      // 32 lower-case hex characters
    std::string secret;  // 64 lower-case hex characters

    // A new identity from the secure random source; throws MacAccessError (unavailable) when
    // the source fails.
    static MacAccessIdentity make();

    bool operator==(const MacAccessIdentity&) const = default;
};

struct MacLocalEnrollment {
    MacAccessIdentity identity;
    std::string hostKey;
    std::string name;
    std::string user;
    std::optional<std::string> clientKey;
    bool enabled = false;
    std::optional<bool> revocationPending;

    bool operator==(const MacLocalEnrollment&) const = default;

    // Compact JSON without the optional keys that are absent.
    std::string encoded() const;
    // The record in `data`, checked: a hex identity, canonical keys, and `currentUser` as its
    // user. Throws nlohmann::json errors, MacAccessError or MacSetupFailure.
    static MacLocalEnrollment decode(const std::string& data, const std::string& currentUser);

    // The login user running this process.
    static std::string currentUser();

    // The stored record, nothing when there is none, or why it cannot be used (a keyring
    // failure or a check above, as text).
    using LoadResult = std::variant<std::optional<MacLocalEnrollment>, QString>;
    static QCoro::Task<LoadResult> load(const MacDeviceKeychain& keychain);
    // Overwrites the stored record; the failure, if any.
    QCoro::Task<std::optional<MacSetupFailure>> save(const MacDeviceKeychain& keychain) const;
};

}  // namespace zellori
