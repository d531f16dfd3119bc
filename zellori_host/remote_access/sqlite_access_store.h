// The host's access store in an SQLite file: write-ahead logging, every change committed before
// the request that made it is answered, and a schema version the host migrates forward.
#pragma once

#include <filesystem>
#include <mutex>

#include "zellori_host/remote_access/access_store.h"

struct sqlite3;

namespace zellori::host {

class SqliteAccessStore final : public AccessStore {
public:
    // Opens the database at `path`, creating it readable by this user alone, and migrates it to
    // `schemaVersion`. Throws AccessStoreError when it cannot, or when a newer host wrote it.
    explicit SqliteAccessStore(const std::filesystem::path& path);
    ~SqliteAccessStore() override;
    SqliteAccessStore(const SqliteAccessStore&) = delete;
    SqliteAccessStore& operator=(const SqliteAccessStore&) = delete;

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

    // The database's "PRAGMA user_version".
    int version();
    // The schema this host writes: the number of migration steps it knows.
    static const int schemaVersion;

private:
    class Statement;
    class Transaction;
    void migrate();
    int readVersion();
    // The device of a row whose columns are the device columns in their order.
    DeviceRecord deviceFrom(const Statement& row) const;
    // The account of a row whose columns are the account columns in their order.
    static AccountRecord accountFrom(const Statement& row);

    const std::string path_;
    std::mutex mutex_;
    sqlite3* database_ = nullptr;
};

}  // namespace zellori::host
