// An access store that lasts as long as the process.
#include "zellori_host/remote_access/memory_access_store.h"

#include <algorithm>

namespace zellori::host {

// Keeps devices, used nonces and accounts in three in-memory maps, all guarded by one mutex. Each
// call that touches a map holds the mutex to its end, so a change spanning accounts and devices is
// seen whole or not at all. Lookups and lists hand out copies, so a caller changes a stored record
// only through another call.
std::vector<DeviceRecord> MemoryAccessStore::devices() {
    std::lock_guard lock(mutex_);
    std::vector<DeviceRecord> all;
    for (const auto& [_, device] : devices_)
        all.push_back(device);
    return all;
}

std::optional<DeviceRecord> MemoryAccessStore::device(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto found = devices_.find(id);
    return found == devices_.end() ? std::nullopt : std::optional(found->second);
}

void MemoryAccessStore::saveDevice(const DeviceRecord& device) {
    std::lock_guard lock(mutex_);
    // When the id is already stored, emplace leaves that record alone and `kept` points to it, so
    // the next check still sees the old status.
    auto [kept, added] = devices_.emplace(device.id, device);
    // A late copy saying active is dropped without notice over a revoked record, while expired may
    // replace revoked.
    if (!added && (!hasEnded(kept->second.status) || hasEnded(device.status)))
        kept->second = device;
}

void MemoryAccessStore::forgetDevices(const std::vector<std::string>& ids) {
    std::lock_guard lock(mutex_);
    for (const std::string& id : ids)
        devices_.erase(id);
}

bool MemoryAccessStore::useNonce(const std::string& nonce, std::int64_t signedAt,
                                 std::int64_t forgetBefore) {
    std::lock_guard lock(mutex_);
    // Runs before the insert, so the map holds little more than the nonces of the current window.
    std::erase_if(nonces_, [&](const auto& entry) { return entry.second < forgetBefore; });
    return nonces_.emplace(nonce, signedAt).second;
}

std::vector<AccountRecord> MemoryAccessStore::accounts() {
    std::lock_guard lock(mutex_);
    std::vector<AccountRecord> all;
    for (const auto& [_, account] : accounts_)
        all.push_back(account);
    return all;
}

AccountChange MemoryAccessStore::addAccount(const AccountRecord& account) {
    if (!isAccountName(account.name))
        return AccountChange::invalidName;
    std::lock_guard lock(mutex_);
    return accounts_.emplace(account.name, account).second ? AccountChange::done
                                                           : AccountChange::nameTaken;
}

AccountChange MemoryAccessStore::removeAccount(const std::string& name) {
    std::lock_guard lock(mutex_);
    // An unknown name returns before any device is touched. The empty name ends here too, since
    // addAccount's name check keeps it out, so devices bound to no account are not swept up.
    if (!accounts_.erase(name))
        return AccountChange::unknownName;
    // The highest order number in use anywhere. If it is 7, two devices ended below get 8 and 9,
    // in order of id.
    std::uint64_t last = 0;
    for (const auto& [_, device] : devices_)
        last = std::max({last, device.enrolledOrder, device.activatedOrder, device.endedOrder});
    for (auto& [_, device] : devices_) {
        // A device that ended earlier keeps its version and its place among the ended.
        if (device.account == name && !hasEnded(device.status)) {
            device.status = DeviceStatus::revoked;
            ++device.version;
            device.endedOrder = ++last;
        }
    }
    return AccountChange::done;
}

AccountChange MemoryAccessStore::setOwnerKey(const std::string& name, const std::string& ownerKey) {
    std::lock_guard lock(mutex_);
    auto found = accounts_.find(name);
    if (found == accounts_.end())
        return AccountChange::unknownName;
    found->second.ownerKey = ownerKey;
    return AccountChange::done;
}

std::optional<AccountRecord> MemoryAccessStore::accountWithCredential(
    const std::string& credentialHash) {
    std::lock_guard lock(mutex_);
    // The map is keyed by name, so finding a credential takes a scan.
    for (const auto& [_, account] : accounts_) {
        if (account.credentialHash == credentialHash)
            return account;
    }
    return std::nullopt;
}

}  // namespace zellori::host
