// The host's SQLite access store on real files: its schema made from nothing, everything read
// back after reopening, a nonce taken once, and text that looks like SQL kept as text.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include <sqlite3.h>

#include "testing/temporary_directory.h"
#include "testing/test_files.h"
#include "zellori_host/remote_access/sqlite_access_store.h"
#include "zellori_host/tests/run_sql.h"

namespace zellori::host {
namespace {

using testing::runSQL;

// `name` fills both the name and the user, so one argument tests two text columns, while `id`
// tells records apart: a later save under the same id replaces the earlier one.
DeviceRecord deviceNamed(const std::string& id, const std::string& name) {
    DeviceRecord device;
    device.id = id;
    device.secretHash = std::string(64, 'a');
    device.name = name;
    device.user = name;
    device.hostKey = "ssh-ed25519 AAAA";
    device.matchingCode = "0A1B2C3D4E";
    device.clientKey = "ssh-ed25519 BBBB";
    device.status = DeviceStatus::active;
    device.version = 3;
    device.allowChat = true;
    // Too large for 32 bits, so a store that narrowed the time would hand back a different number.
    device.enrolledAt = 1700000000123;
    device.enrolledOrder = 1;
    device.activatedOrder = 4;
    device.endedOrder = 0;
    return device;
}

// `path` is built from `directory`, so it must be declared after it. It only names the database:
// no file exists there until a test or a store makes one.
class SqliteStore : public ::testing::Test {
protected:
    zellori::testing::TemporaryDirectory directory;
    std::filesystem::path path = directory.path() / "host.sqlite3";
};

TEST_F(SqliteStore, MakesItsSchemaInAnEmptyFileReadableByThisUserAloneWithAWriteAheadLog) {
    // The temporary stream creates the file and closes it within this statement, so the store
    // meets an existing file of zero bytes, not a missing one.
    std::ofstream{path};
    ASSERT_EQ(std::filesystem::file_size(path), 0u);
    {
        SqliteAccessStore store(path);
        EXPECT_EQ(store.version(), SqliteAccessStore::schemaVersion);
        EXPECT_GE(SqliteAccessStore::schemaVersion, 1);
        EXPECT_TRUE(store.devices().empty());
        store.saveDevice(deviceNamed(std::string(32, '1'), "Studio"));
        // Checked while the store is open, because SQLite deletes the log when the last connection
        // to the database closes.
        EXPECT_TRUE(std::filesystem::exists(path.string() + "-wal"));
    }
    // From here the store starts with no file at all, so the modes checked below belong to files
    // it created itself and not to the one the stream made.
    std::filesystem::remove(path);
    SqliteAccessStore fresh(path);
    // Something must be written so that the log exists for the check below, and `fresh` stays open
    // so that it is still there.
    fresh.saveDevice(deviceNamed(std::string(32, '1'), "Studio"));
    EXPECT_EQ(fresh.version(), SqliteAccessStore::schemaVersion);
    // The devices' names and keys are in it: neither the file nor its log is anyone else's to
    // read.
    for (const std::string& file : {path.string(), path.string() + "-wal"}) {
        struct stat status {};
        ASSERT_EQ(::stat(file.c_str(), &status), 0) << file;
        // The mask drops the file type bits: a regular file's 0100600 becomes 0600.
        EXPECT_EQ(status.st_mode & 0777, 0600u) << file;
    }
}

TEST_F(SqliteStore, ReopenedItHoldsEveryDeviceAndNonceAsTheyWereWritten) {
    DeviceRecord active = deviceNamed(std::string(32, '1'), "Studio");
    DeviceRecord ended = deviceNamed(std::string(32, '2'), "Attic");
    ended.status = DeviceStatus::revoked;
    ended.allowChat = false;
    ended.endedOrder = 9;
    DeviceRecord forgotten = deviceNamed(std::string(32, '3'), "Garage");
    {
        SqliteAccessStore store(path);
        store.saveDevice(active);
        store.saveDevice(forgotten);
        store.saveDevice(ended);
        ended.version = 4;  // a later save replaces the earlier
        store.saveDevice(ended);
        store.forgetDevices({forgotten.id});
        EXPECT_TRUE(store.useNonce("n1", 1000, 0));
    }
    // The first store was closed with its block, so what this one returns can only have come from
    // the disk.
    SqliteAccessStore reopened(path);
    std::vector<DeviceRecord> devices = reopened.devices();
    ASSERT_EQ(devices.size(), 2u);
    // The test relies on no order from devices(); sorting by id puts the '1' device, `active`,
    // before the '2' device, `ended`.
    std::sort(devices.begin(), devices.end(),
              [](const auto& a, const auto& b) { return a.id < b.id; });
    EXPECT_EQ(devices[0], active);
    EXPECT_EQ(devices[1], ended);
    EXPECT_EQ(devices[1].version, 4);
    EXPECT_FALSE(reopened.useNonce("n1", 1000, 0));
}

// The second argument is the time the nonce was signed, the third the cutoff before which signed
// nonces are forgotten. "n1", kept at 1000, survives the cutoff 1000 but not 1001.
TEST_F(SqliteStore, TakesANonceOnceUntilItsTimeHasLeftTheWindow) {
    SqliteAccessStore store(path);
    EXPECT_TRUE(store.useNonce("n1", 1000, 0));
    EXPECT_FALSE(store.useNonce("n1", 1000, 0));
    // This refused call must not move "n1" to 2000 either: if it did, the cutoff 1001 below would
    // still keep it and the last use of "n1" would fail.
    EXPECT_FALSE(store.useNonce("n1", 2000, 1000));  // signed at 1000: not yet before it
    EXPECT_TRUE(store.useNonce("n2", 2000, 1000));
    // Once nonces signed before 1001 are forgotten, "n1" is new again; "n2" is not.
    EXPECT_TRUE(store.useNonce("n1", 3000, 1001));
    EXPECT_FALSE(store.useNonce("n2", 3000, 1001));
}

TEST_F(SqliteStore, KeepsTextThatLooksLikeSQLAsTextVerbatim) {
    // The name with a NUL gives its length, 3 + 1 + 6 = 10, since building the string from the
    // bare literal would stop at the NUL. The empty name must come back as well, as a record of
    // its own.
    const std::string names[] = {
        "'; DROP TABLE devices; --",
        "Robert'); DELETE FROM owner_nonces; --",
        "\" OR 1=1 --",
        "%_*?[]\\",
        std::string("nul\0inside", 10),
        "Ätelier ✓ 🖥",
        "",
    };
    {
        SqliteAccessStore store(path);
        int n = 0;
        // The id is the name's index in `names`, so each record read back finds its expected text
        // whatever order devices() returns.
        for (const std::string& name : names)
            store.saveDevice(deviceNamed(std::to_string(n++), name));
        EXPECT_TRUE(store.useNonce(names[0], 1, 0));
    }
    SqliteAccessStore reopened(path);
    std::vector<DeviceRecord> devices = reopened.devices();
    ASSERT_EQ(devices.size(), std::size(names));
    for (const DeviceRecord& device : devices) {
        const std::string& expected = names[std::stoi(device.id)];
        EXPECT_EQ(device.name, expected);
        EXPECT_EQ(device.user, expected);
    }
    EXPECT_FALSE(reopened.useNonce(names[0], 1, 0));
    // Never used before, so it is accepted. Together with the refusal above, this shows that
    // nonces are matched by their exact text.
    EXPECT_TRUE(reopened.useNonce(names[1], 1, 0));
}

TEST_F(SqliteStore, RefusesAFileItCannotUseAndLeavesItAsItWas) {
    const std::string notADatabase = "These are notes, not a database.\n";
    struct Case {
        const char* what;
        std::function<void()> prepare;
        std::string refusal;
    } cases[] = {
        {"a newer host's database",
         [&] {
             { SqliteAccessStore made(path); }
             // The store made above is closed by now, so this changes a finished database, and
             // 1000 must stay above schemaVersion for the case to hold.
             runSQL(path, "PRAGMA user_version = 1000");
         },
         "a newer zellori-host wrote it (schema 1000; this one knows up to " +
             std::to_string(SqliteAccessStore::schemaVersion) + ")"},
        {"another file", [&] { std::ofstream(path) << notADatabase; }, "file is not a database"},
    };
    for (const Case& c : cases) {
        // Clears what the previous case left. On the first pass there is nothing to remove, which
        // remove() reports by returning false, not by throwing.
        std::filesystem::remove(path);
        c.prepare();
        // Measured after prepare(), so the comparison below covers only what the attempt to open
        // the file did.
        const std::uintmax_t size = std::filesystem::file_size(path);
        try {
            SqliteAccessStore store(path);
            ADD_FAILURE() << c.what << " was opened";
        } catch (const AccessStoreError& error) {
            EXPECT_NE(std::string(error.what()).find(c.refusal), std::string::npos)
                << c.what << ": " << error.what();
        }
        EXPECT_EQ(std::filesystem::file_size(path), size) << c.what;
    }
    // The last case's file is still in place, so its content is compared too, since an equal size
    // alone would not show that the bytes are unchanged. This depends on "another file" staying
    // the last case.
    EXPECT_EQ(zellori::testing::readText(path), notADatabase);
}

}  // namespace
}  // namespace zellori::host
