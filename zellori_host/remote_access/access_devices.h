// The devices enrolled for remote access and the life of each grant: pending until the owner
// approves it with the matching code, then active once the device confirms, until revoked.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "zellori_host/remote_access/access_store.h"

namespace zellori::host {

// What a route answers: an HTTP status and its JSON body ({"error": …} when it is not 200).
struct HostReply {
    int status = 200;
    nlohmann::json body;
};

// "SHA256:" and the unpadded Base64 of the SHA-256 digest of `key`, the form ssh-keygen -l
// shows a key in.
std::string keyFingerprint(const std::string& key);

// The fingerprint of the key's blob; empty for a line that is not "<type> <Base64>".
std::string hostKeyFingerprint(const std::string& keyLine);

class RemoteAccessDevices {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    // Told the id of a device whose grant another process ended in the store (its account was
    // removed); called with the devices' lock held, so it must not call back into them.
    using GrantEnded = std::function<void(const std::string& id)>;

    // A pending device whose approval has not come within `enrollmentWindow` expires. The devices
    // are read from `store` (null: a store in memory) and every change is written to it before
    // the request is answered. Throws AccessStoreError when the store cannot be read.
    explicit RemoteAccessDevices(std::chrono::milliseconds enrollmentWindow,
                                 std::shared_ptr<AccessStore> store = nullptr, Clock clock = {},
                                 GrantEnded grantEnded = {});

    // The device's own requests; `bearer` is the token of its Authorization header.
    HostReply enroll(const std::string& bearer, const nlohmann::json& body);
    HostReply status(const std::string& id, const std::string& bearer);
    HostReply activate(const std::string& id, const std::string& bearer,
                       const nlohmann::json& body);
    HostReply disable(const std::string& id, const std::string& bearer, const nlohmann::json& body);

    // The owner's side, called once the owner's signature has been verified. `account` is the
    // account whose owner decides, empty for the host's own owner: each owner lists the devices
    // waiting for approval and its own, and decides on its own only. Approval binds the device
    // to the approving account; a device waiting is declined by the host's own owner alone.
    nlohmann::json ownerList(const std::string& account = {});
    // `clientKey` is the relay client's canonical key line, handed to the device on approval.
    HostReply approve(const std::string& id, const nlohmann::json& body,
                      const std::string& clientKey, const std::string& account = {});
    HostReply revoke(const std::string& id, const nlohmann::json& body,
                     const std::string& account = {});

    enum class Access { unknownDevice, wrongSecret, notActive, active };
    // Whether `bearer` is the secret of device `id` and the device may use the relay.
    Access relayAccess(const std::string& id, const std::string& bearer);
    // True when `bearer` is the secret of an active device whose owner allowed chat.
    bool chatAllowed(const std::string& bearer) { return chatAccount(bearer).has_value(); }
    // The account of the active device allowed to chat whose secret is `bearer` (empty: the
    // host's own owner's device); nothing when there is no such device.
    std::optional<std::string> chatAccount(const std::string& bearer);
    // The device that most recently became active, while it still is.
    std::optional<std::string> activeDevice();

    // More devices than this waiting for a decision or in use would not fit the owner's list.
    static constexpr std::size_t maxListed = 256;
    // Devices whose grant ended are kept, so that they learn it, up to this many; beyond it the
    // longest ended are forgotten, and enrolling and disabling without end grows nothing.
    static constexpr std::size_t maxEnded = 256;

private:
    using Device = DeviceRecord;

    // Looks `id` up and checks the bearer; sets `refusal` when it cannot go on.
    Device* authenticated(const std::string& id, const std::string& bearer, HostReply& refusal);
    Device* find(const std::string& id);
    // Not stored: a device read back pending expires again from its stored enrollment time.
    void expireIfLate(Device& device);
    // Takes up the stored record of an account's device in use when another process ended its
    // grant there (`zellori-host user remove`).
    void followStore(Device& device);
    void change(Device& device, DeviceStatus status);
    // Stores `updated` and then makes it `device`; answers with its record, or 503 and changes
    // nothing when the store fails.
    HostReply commit(Device& device, Device updated);
    // Forgets the longest ended devices until fewer than maxEnded are kept; the refusal when the
    // store fails.
    std::optional<HostReply> forgetEnded();
    static nlohmann::json record(const Device& device);
    std::int64_t nowMilliseconds() const;

    const std::chrono::milliseconds enrollmentWindow_;
    const std::shared_ptr<AccessStore> store_;
    const Clock clock_;
    const GrantEnded grantEnded_;
    std::mutex mutex_;
    std::map<std::string, Device> devices_;
    std::uint64_t nextOrder_ = 1;
};

}  // namespace zellori::host
