// The host's accounts in both access stores: one account per name, found by the hash of its
// credential and never by the credential, removed for good, and names outside the rule (text that
// looks like SQL among them) refused before they reach a database.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <memory>
#include <ostream>

#include "common/sha256.h"
#include "testing/temporary_directory.h"
#include "zellori_host/remote_access/memory_access_store.h"
#include "zellori_host/remote_access/sqlite_access_store.h"

namespace zellori::host {

void PrintTo(const AccountRecord& account, std::ostream* out) {
    *out << "{" << account.name << ", " << account.credentialHash << ", " << account.createdAt
         << "}";
}

namespace {

AccountRecord account(const std::string& name, const std::string& credential) {
    return {name, sha256Hex(credential), 1700000000123};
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

    EXPECT_EQ(store->accountWithCredential(sha256Hex(alice)), "alice");
    EXPECT_EQ(store->accountWithCredential(sha256Hex(bob)), "bob");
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
    sqlite3* database = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &database), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(database, "DROP TABLE accounts; PRAGMA user_version = 1", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(database);
    {
        SqliteAccessStore store(path);
        EXPECT_EQ(store.version(), SqliteAccessStore::schemaVersion);
        EXPECT_EQ(store.devices(), std::vector<DeviceRecord>{device});
        EXPECT_EQ(store.addAccount(account("alice", "credential")), AccountChange::done);
    }
    SqliteAccessStore reopened(path);
    EXPECT_EQ(reopened.accountWithCredential(sha256Hex("credential")), "alice");
}

}  // namespace
}  // namespace zellori::host
