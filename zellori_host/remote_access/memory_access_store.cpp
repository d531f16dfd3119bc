// An access store that lasts as long as the process.
#include "zellori_host/remote_access/memory_access_store.h"

namespace zellori::host {

std::vector<DeviceRecord> MemoryAccessStore::devices() {
    std::lock_guard lock(mutex_);
    std::vector<DeviceRecord> all;
    for (const auto& [_, device] : devices_)
        all.push_back(device);
    return all;
}

void MemoryAccessStore::saveDevice(const DeviceRecord& device) {
    std::lock_guard lock(mutex_);
    devices_[device.id] = device;
}

void MemoryAccessStore::forgetDevices(const std::vector<std::string>& ids) {
    std::lock_guard lock(mutex_);
    for (const std::string& id : ids)
        devices_.erase(id);
}

bool MemoryAccessStore::useNonce(const std::string& nonce, std::int64_t signedAt,
                                 std::int64_t forgetBefore) {
    std::lock_guard lock(mutex_);
    std::erase_if(nonces_, [&](const auto& entry) { return entry.second < forgetBefore; });
    return nonces_.emplace(nonce, signedAt).second;
}

}  // namespace zellori::host
