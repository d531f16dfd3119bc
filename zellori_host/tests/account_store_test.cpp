// The host's accounts in both access stores: one account per name, found by the hash of its
// credential and never by the credential, removed for good, and names outside the rule (text that
// looks like SQL among them) refused before they reach a database.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>

#include "common/sha256.h"
#include "testing/temporary_directory.h"
#include "zellori_host/remote_access/memory_access_store.h"
#include "zellori_host/remote_access/sqlite_access_store.h"
#include "zellori_host/tests/run_sql.h"

namespace zellori::host {

void PrintTo(const AccountRecord& account, std::ostream* out) {
    *out << "{" << account.name << ", " << account.credentialHash << ", " << account.createdAt
         << "}";
}

namespace {

AccountRecord account(const std::string& name, const std::string& credential) {
    return {name, sha256Hex(credential), 1700000000123, ""};
}

// The stored account of this name, if any.
std::optional<AccountRecord> named(AccessStore& store, const std::string& name) {
    for (AccountRecord& account : store.accounts()) {
        if (account.name == name)
            return account;
    }
    return std::nullopt;
}

class AccountStore : public ::testing::TestWithParam<const char*> {
protected:
    std::unique_ptr<AccessStore> open() {
        if (std::string(GetParam()) == "memory")
            return std::make_unique<MemoryAccessStore>();
        return std::make_unique<SqliteAccessStore>(path);
    }

    zellori::testing::TemporaryDirectory directory;
    std::filesystem::path path = directory.path() / "host.sqlite3";
};

TEST_P(AccountStore, KeepsOneAccountPerNameFoundByItsCredentialsHashUntilRemoved) {
    auto store = open();
    const std::string alice = std::string(64, 'a'), bob = std::string(64, 'b');
    EXPECT_EQ(store->addAccount(account("alice", alice)), AccountChange::done);
    EXPECT_EQ(store->addAccount(account("bob", bob)), AccountChange::done);
    // A second "alice" neither replaces the first nor gets a credential of its own.
    EXPECT_EQ(store->addAccount(account("alice", "another")), AccountChange::nameTaken);
    EXPECT_EQ(store->accountWithCredential(sha256Hex("another")), std::nullopt);
    EXPECT_EQ(store->accounts(),
              (std::vector<AccountRecord>{account("alice", alice), account("bob", bob)}));

    EXPECT_EQ(store->accountWithCredential(sha256Hex(alice)), account("alice", alice));
    EXPECT_EQ(store->accountWithCredential(sha256Hex(bob)), account("bob", bob));
    // Only the hash is kept: the credential itself, or a hash of a hash, finds nothing.
    EXPECT_EQ(store->accountWithCredential(alice), std::nullopt);
    EXPECT_EQ(store->accountWithCredential(sha256Hex(sha256Hex(alice))), std::nullopt);

    EXPECT_EQ(store->removeAccount("alice"), AccountChange::done);
    EXPECT_EQ(store->removeAccount("alice"), AccountChange::unknownName);
    EXPECT_EQ(store->accountWithCredential(sha256Hex(alice)), std::nullopt);
    EXPECT_EQ(store->accounts(), std::vector<AccountRecord>{account("bob", bob)});
}

TEST_P(AccountStore, RefusesNamesOutsideTheRule) {
    auto store = open();
    const std::string refused[] = {
        "",
        std::string(65, 'a'),
        "x'; DROP TABLE accounts; --",
        "x\" OR 1=1 --",
        "a b",
        "semi;colon",
        "../owner",
        "caf\xc3\xa9",
        std::string("nul\0byte", 8),
        "new\nline",
    };
    for (const std::string& name : refused) {
        EXPECT_FALSE(isAccountName(name)) << name;
        EXPECT_EQ(store->addAccount(account(name, name + "credential")), AccountChange::invalidName)
            << name;
    }
    EXPECT_TRUE(store->accounts().empty());
    for (const std::string& name : {std::string(64, 'z'), std::string("A.b_c-9")})
        EXPECT_EQ(store->addAccount(account(name, name)), AccountChange::done) << name;
    EXPECT_EQ(store->accounts().size(), 2u);
}

TEST_P(AccountStore, KeepsEachOwnersKeyAndRemovingAnAccountEndsTheGrantsOfItsDevices) {
    auto store = open();
    ASSERT_EQ(store->addAccount(account("alice", "a")), AccountChange::done);
    ASSERT_EQ(store->addAccount(account("bob", "b")), AccountChange::done);
    // Raw bytes, a zero byte and a high one among them, come back as they went in.
    const std::string key = std::string("\0\x01\xff", 3) + std::string(29, 'k');
    EXPECT_EQ(store->setOwnerKey("alice", key), AccountChange::done);
    EXPECT_EQ(store->setOwnerKey("carol", key), AccountChange::unknownName);
    EXPECT_EQ(named(*store, "alice")->ownerKey, key);
    EXPECT_EQ(named(*store, "bob")->ownerKey, "");
    EXPECT_EQ(named(*store, "carol"), std::nullopt);
    EXPECT_EQ(store->accounts()[0].ownerKey, key);

    auto device = [](char id, const std::string& owner, DeviceStatus status, std::int64_t version,
                     std::uint64_t endedOrder = 0) {
        DeviceRecord record;
        record.id = std::string(32, id);
        record.secretHash = std::string(64, id);
        record.account = owner;
        record.status = status;
        record.version = version;
        record.enrolledOrder = std::uint64_t(id - '0');
        record.endedOrder = endedOrder;
        return record;
    };
    const DeviceRecord active = device('1', "alice", DeviceStatus::active, 3);
    const DeviceRecord approved = device('2', "alice", DeviceStatus::approved, 2);
    const DeviceRecord ended = device('3', "alice", DeviceStatus::revoked, 4, 7);
    const DeviceRecord bobs = device('4', "bob", DeviceStatus::active, 3);
    const DeviceRecord hosts = device('5', "", DeviceStatus::active, 3);
    for (const DeviceRecord& record : {active, approved, ended, bobs, hosts})
        store->saveDevice(record);

    EXPECT_EQ(store->removeAccount("alice"), AccountChange::done);
    EXPECT_EQ(named(*store, "alice"), std::nullopt);
    std::vector<std::uint64_t> endedOrders;
    for (const DeviceRecord* live : {&active, &approved}) {
        const DeviceRecord after = *store->device(live->id);
        EXPECT_EQ(after.status, DeviceStatus::revoked) << live->id;
        EXPECT_EQ(after.version, live->version + 1) << live->id;
        // Ended after every device before it: the longest ended are forgotten first.
        EXPECT_GT(after.endedOrder, 7u) << live->id;
        endedOrders.push_back(after.endedOrder);
    }
    EXPECT_NE(endedOrders[0], endedOrders[1]);
    for (const DeviceRecord* untouched : {&ended, &bobs, &hosts})
        EXPECT_EQ(store->device(untouched->id), *untouched) << untouched->id;

    // A host that still held the device as it was cannot undo the end by saving it.
    store->saveDevice(active);
    EXPECT_EQ(store->device(active.id)->status, DeviceStatus::revoked);
    EXPECT_EQ(store->device(std::string(32, '9')), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(BothStores, AccountStore, ::testing::Values("memory", "sqlite"));

// A database from before accounts (its devices kept) gains the accounts table, and accounts
// outlive the store that wrote them.
TEST(SqliteAccounts, ADatabaseWithoutAccountsMigratesAndAccountsSurviveReopening) {
    zellori::testing::TemporaryDirectory directory;
    const auto path = directory.path() / "host.sqlite3";
    DeviceRecord device;
    device.id = std::string(32, '1');
    device.secretHash = std::string(64, 'd');
    {
        SqliteAccessStore store(path);
        store.saveDevice(device);
    }
    testing::runSQL(path,
                    "DROP TABLE accounts; ALTER TABLE devices DROP COLUMN account; "
                    "PRAGMA user_version = 1");
    {
        SqliteAccessStore store(path);
        EXPECT_EQ(store.version(), SqliteAccessStore::schemaVersion);
        EXPECT_EQ(store.devices(), std::vector<DeviceRecord>{device});
        EXPECT_EQ(store.addAccount(account("alice", "credential")), AccountChange::done);
    }
    SqliteAccessStore reopened(path);
    EXPECT_EQ(reopened.accountWithCredential(sha256Hex("credential")),
              account("alice", "credential"));
}

// A database from before owner keys and devices' accounts: its accounts have no owner key and
// its devices are the host's own owner's.
TEST(SqliteAccounts, ADatabaseWithoutOwnerKeysMigratesKeepingAccountsAndDevices) {
    zellori::testing::TemporaryDirectory directory;
    const auto path = directory.path() / "host.sqlite3";
    DeviceRecord device;
    device.id = std::string(32, '1');
    device.secretHash = std::string(64, 'd');
    {
        SqliteAccessStore store(path);
        store.saveDevice(device);
        ASSERT_EQ(store.addAccount(account("alice", "credential")), AccountChange::done);
    }
    testing::runSQL(path,
                    "ALTER TABLE accounts DROP COLUMN owner_key; "
                    "ALTER TABLE devices DROP COLUMN account; PRAGMA user_version = 2");
    SqliteAccessStore store(path);
    EXPECT_EQ(store.version(), SqliteAccessStore::schemaVersion);
    EXPECT_EQ(store.devices(), std::vector<DeviceRecord>{device});
    EXPECT_EQ(store.accounts(), std::vector<AccountRecord>{account("alice", "credential")});
    EXPECT_EQ(store.setOwnerKey("alice", std::string(32, 'k')), AccountChange::done);
    EXPECT_EQ(named(store, "alice")->ownerKey, std::string(32, 'k'));
}

}  // namespace
}  // namespace zellori::host
