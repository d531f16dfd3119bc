// An access store that lasts as long as the process: for a host run without a data folder and
// for tests.
#pragma once

#include <map>
#include <mutex>

#include "zellori_host/remote_access/access_store.h"

namespace zellori::host {

class MemoryAccessStore final : public AccessStore {
public:
    std::vector<DeviceRecord> devices() override;
    std::optional<DeviceRecord> device(const std::string& id) override;
    void saveDevice(const DeviceRecord& device) override;
    void forgetDevices(const std::vector<std::string>& ids) override;
    bool useNonce(const std::string& nonce, std::int64_t signedAt,
                  std::int64_t forgetBefore) override;
    std::vector<AccountRecord> accounts() override;
    AccountChange addAccount(const AccountRecord& account) override;
    AccountChange removeAccount(const std::string& name) override;
    AccountChange setOwnerKey(const std::string& name, const std::string& ownerKey) override;
    std::optional<AccountRecord> accountWithCredential(const std::string& credentialHash) override;

private:
    std::mutex mutex_;
    std::map<std::string, DeviceRecord> devices_;
    std::map<std::string, std::int64_t> nonces_;
    std::map<std::string, AccountRecord> accounts_;
};

}  // namespace zellori::host
