// The host's access store in an SQLite file. Every value goes in through a bound parameter; the
// only SQL text is the constant text below.
#include "zellori_host/remote_access/sqlite_access_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>

#include <sqlite3.h>

namespace zellori::host {
namespace {

// Step n brings a database of version n to version n + 1. Steps are only ever appended: a
// released host's databases must still migrate.
constexpr const char* migrations[] = {
    R"sql(
CREATE TABLE devices (
    id TEXT PRIMARY KEY NOT NULL,
    secret_hash TEXT NOT NULL,
    name TEXT NOT NULL,
    user_name TEXT NOT NULL,
    host_key TEXT NOT NULL,
    matching_code TEXT NOT NULL,
    client_key TEXT NOT NULL,
    status TEXT NOT NULL,
    version INTEGER NOT NULL,
    allow_chat INTEGER NOT NULL,
    enrolled_at INTEGER NOT NULL,
    enrolled_order INTEGER NOT NULL,
    activated_order INTEGER NOT NULL,
    ended_order INTEGER NOT NULL
);
CREATE TABLE owner_nonces (
    nonce TEXT PRIMARY KEY NOT NULL,
    signed_at INTEGER NOT NULL
);
CREATE INDEX owner_nonces_by_time ON owner_nonces (signed_at);
)sql",
    // Accounts: each request's credential is looked up by its hash, hence the unique index.
    R"sql(
CREATE TABLE accounts (
    name TEXT PRIMARY KEY NOT NULL,
    credential_hash TEXT NOT NULL UNIQUE,
    created_at INTEGER NOT NULL
);
)sql",
    // Accounts own the devices their owner approved, and each account has its owner's key.
    R"sql(
ALTER TABLE devices ADD COLUMN account TEXT NOT NULL DEFAULT '';
ALTER TABLE accounts ADD COLUMN owner_key BLOB NOT NULL DEFAULT x'';
)sql",
};

// The columns of an account in the order accountFrom() reads them.
const std::string accountColumns = "name, credential_hash, created_at, owner_key";

// The columns of a device in the order deviceFrom() reads them.
const std::string deviceColumns =
    "id, secret_hash, name, user_name, host_key, matching_code, client_key, status, version, "
    "allow_chat, enrolled_at, enrolled_order, activated_order, ended_order, account";

// Another connection (a second host on the same folder) may hold the write lock this long.
constexpr int busyMilliseconds = 10000;

}  // namespace

// The count of the array above, so the three steps there make it 3 and appending a fourth raises
// it without an edit here. migrate() runs steps until a database's user_version equals it.
const int SqliteAccessStore::schemaVersion = int(std::size(migrations));

// A prepared statement of constant text with its parameters bound by position.
class SqliteAccessStore::Statement {
public:
    // The length of -1 makes SQLite read up to the terminating zero. When preparing fails SQLite
    // leaves statement_ null, so throwing from here, which skips the destructor, leaks nothing.
    Statement(sqlite3* database, const char* sql) : database_(database) {
        if (sqlite3_prepare_v2(database, sql, -1, &statement_, nullptr) != SQLITE_OK)
            fail();
    }
    // Also ends a SELECT that was not read to its last row, as in device(), and so releases its
    // read lock. Finalizing null does nothing.
    ~Statement() { sqlite3_finalize(statement_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Parameters count from 1, so bound_ is raised before it is used, and the calls must come in
    // the order of the question marks in the SQL. SQLITE_TRANSIENT makes SQLite copy the text at
    // once: a temporary passed here may be gone before step() runs.
    Statement& bind(const std::string& text) {
        check(sqlite3_bind_text(statement_, ++bound_, text.data(), int(text.size()),
                                SQLITE_TRANSIENT));
        return *this;
    }
    // Binds a BLOB instead of TEXT, with the same counter as bind(). data() is not null even for
    // an empty string, so empty bytes go in as a zero-length blob; a null pointer would bind NULL,
    // which a NOT NULL column refuses.
    Statement& bindBytes(const std::string& bytes) {
        check(sqlite3_bind_blob(statement_, ++bound_, bytes.data(), int(bytes.size()),
                                SQLITE_TRANSIENT));
        return *this;
    }
    Statement& bind(std::int64_t number) {
        check(sqlite3_bind_int64(statement_, ++bound_, number));
        return *this;
    }
    // True while there is a row to read.
    bool step() {
        // An INSERT, UPDATE or DELETE without RETURNING does all its work in this one call and
        // gives SQLITE_DONE, so callers that write ignore the answer. Other results, such as
        // SQLITE_BUSY after the timeout, throw.
        const int result = sqlite3_step(statement_);
        if (result != SQLITE_ROW && result != SQLITE_DONE)
            fail();
        return result == SQLITE_ROW;
    }
    // Columns count from 0, unlike parameters. The byte count is asked for after the text, since
    // reading the text may convert the value and change its size; passing the count keeps zero
    // bytes inside the value. NULL becomes an empty string.
    std::string text(int column) const {
        const auto* bytes = sqlite3_column_text(statement_, column);
        return bytes ? std::string(reinterpret_cast<const char*>(bytes),
                                   std::size_t(sqlite3_column_bytes(statement_, column)))
                     : std::string();
    }
    // SQLite gives a null pointer for a zero-length blob, so the empty case is needed for an empty
    // owner key to read back as it was written.
    std::string bytes(int column) const {
        const void* bytes = sqlite3_column_blob(statement_, column);
        return bytes ? std::string(static_cast<const char*>(bytes),
                                   std::size_t(sqlite3_column_bytes(statement_, column)))
                     : std::string();
    }
    std::int64_t number(int column) const { return sqlite3_column_int64(statement_, column); }

private:
    void check(int result) const {
        if (result != SQLITE_OK)
            fail();
    }
    // sqlite3_errmsg() describes the connection's latest call, so this must run before anything
    // else uses the connection.
    [[noreturn]] void fail() const { throw AccessStoreError(sqlite3_errmsg(database_)); }

    sqlite3* database_;
    sqlite3_stmt* statement_ = nullptr;
    int bound_ = 0;
};

// BEGIN IMMEDIATE … COMMIT, rolled back unless committed.
class SqliteAccessStore::Transaction {
public:
    // IMMEDIATE takes the write lock at the start instead of at the first write. What is read
    // afterwards therefore cannot be changed by another connection before the commit, and waiting
    // for a lock happens here, before any work is done.
    explicit Transaction(sqlite3* database) : database_(database) {
        Statement(database_, "BEGIN IMMEDIATE").step();
    }
    // Covers both an early return and an exception. The result of the rollback is ignored because
    // a destructor that runs during an exception must not throw. A Statement declared after the
    // transaction is finalized before this runs.
    ~Transaction() {
        if (!committed_)
            sqlite3_exec(database_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit() {
        Statement(database_, "COMMIT").step();
        // Set only after COMMIT went through: if that throws, the destructor still rolls back.
        committed_ = true;
    }

private:
    sqlite3* database_;
    bool committed_ = false;
};

// Opening without O_TRUNC leaves an existing database as it is, while a new file is empty, which
// SQLite reads as a database of version 0. O_NOFOLLOW makes the call fail when the last part of
// the path is a symbolic link.
SqliteAccessStore::SqliteAccessStore(const std::filesystem::path& path) : path_(path.string()) {
    // Made here so that it is this user's alone from the start; SQLite gives its journal files
    // the database's permissions.
    const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        throw AccessStoreError("cannot open " + path_ + ": " + std::strerror(errno));
    ::close(fd);
    // SQLite gets no flag to create the file, since it exists by now. The descriptor above is
    // closed first because POSIX drops a process's locks on a file when it closes any descriptor
    // of that file, which would include SQLite's.
    if (sqlite3_open_v2(path_.c_str(), &database_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW,
                        nullptr) != SQLITE_OK) {
        // A failed open usually still yields a handle, which owns the message and has to be
        // closed. The text is copied into a string before the close frees it; a null handle means
        // there was no memory for one.
        std::string problem = database_ ? sqlite3_errmsg(database_) : "out of memory";
        sqlite3_close(database_);
        throw AccessStoreError("cannot open " + path_ + ": " + problem);
    }
    // The destructor does not run for an object whose constructor throws, so the handler has to
    // close the connection. By then the statements and transactions made inside the block are
    // gone, without which sqlite3_close() would refuse to close.
    try {
        // Set before the first statement so that the journal change and the migration also wait up
        // to 10 seconds for another host's lock instead of failing at once.
        sqlite3_busy_timeout(database_, busyMilliseconds);
        {
            Statement journal(database_, "PRAGMA journal_mode = WAL");
            if (!journal.step() || journal.text(0) != "wal")
                throw AccessStoreError("cannot use write-ahead logging");
        }
        // A committed change survives a crash of the machine too, not only of the host.
        Statement(database_, "PRAGMA synchronous = FULL").step();
        migrate();
    } catch (const AccessStoreError& error) {
        sqlite3_close(database_);
        throw AccessStoreError(path_ + ": " + error.what());
    }
}

SqliteAccessStore::~SqliteAccessStore() {
    sqlite3_close(database_);
}

int SqliteAccessStore::version() {
    std::lock_guard lock(mutex_);
    return readVersion();
}

// Leaves locking to the caller: migrate() already holds mutex_, and a std::mutex must not be
// locked twice by one thread. A new file answers 0, so all steps run on it.
int SqliteAccessStore::readVersion() {
    Statement statement(database_, "PRAGMA user_version");
    return statement.step() ? int(statement.number(0)) : 0;
}

void SqliteAccessStore::migrate() {
    std::lock_guard lock(mutex_);
    // One step and one transaction a round. A new file goes 0 to 1, 1 to 2 and 2 to 3, and the
    // fourth round finds 3 and returns, rolling back a transaction that changed nothing. A failure
    // in a later step keeps the steps already committed.
    for (;;) {
        Transaction transaction(database_);
        // Read inside the transaction: another host may be migrating the same file.
        const int current = readVersion();
        // This also keeps the index into migrations below the end of the array.
        if (current > schemaVersion) {
            throw AccessStoreError("a newer zellori-host wrote it (schema " +
                                   std::to_string(current) + "; this one knows up to " +
                                   std::to_string(schemaVersion) + ")");
        }
        if (current == schemaVersion)
            return;
        // A step may hold several statements: sqlite3_exec() runs them all, where a Statement
        // would prepare the first alone.
        if (sqlite3_exec(database_, migrations[current], nullptr, nullptr, nullptr) != SQLITE_OK)
            throw AccessStoreError(sqlite3_errmsg(database_));
        // PRAGMA takes no parameters; the number is this program's own.
        const std::string setVersion = "PRAGMA user_version = " + std::to_string(current + 1);
        // The version is stored in the database file and belongs to the transaction, so the step's
        // tables and its number are committed together or not at all. Otherwise a crash between
        // them would run the step a second time.
        Statement(database_, setVersion.c_str()).step();
        transaction.commit();
    }
}

// The numbers are positions in deviceColumns. A new column needs its place there and here, and in
// saveDevice() a question mark, an assignment in the update and a bind at the same position.
DeviceRecord SqliteAccessStore::deviceFrom(const Statement& row) const {
    DeviceRecord device;
    device.id = row.text(0);
    device.secretHash = row.text(1);
    device.name = row.text(2);
    device.user = row.text(3);
    device.hostKey = row.text(4);
    device.matchingCode = row.text(5);
    device.clientKey = row.text(6);
    // A status this host cannot parse throws, so one such row makes devices() fail as a whole
    // instead of returning a list that lacks a device.
    std::optional<DeviceStatus> status = parseDeviceStatus(row.text(7));
    if (!status)
        throw AccessStoreError(path_ + ": device " + device.id + " has an unknown status");
    device.status = *status;
    device.version = row.number(8);
    device.allowChat = row.number(9) != 0;
    device.enrolledAt = row.number(10);
    // SQLite integers are signed 64-bit. saveDevice() casts the orders to that type and this casts
    // them back, which returns the same value.
    device.enrolledOrder = std::uint64_t(row.number(11));
    device.activatedOrder = std::uint64_t(row.number(12));
    device.endedOrder = std::uint64_t(row.number(13));
    device.account = row.text(14);
    return device;
}

// The rows come in no promised order; what a caller needs for sorting is in the order fields of
// the records.
std::vector<DeviceRecord> SqliteAccessStore::devices() {
    std::lock_guard lock(mutex_);
    const std::string select = "SELECT " + deviceColumns + " FROM devices";
    Statement statement(database_, select.c_str());
    std::vector<DeviceRecord> devices;
    while (statement.step())
        devices.push_back(deviceFrom(statement));
    return devices;
}

std::optional<DeviceRecord> SqliteAccessStore::device(const std::string& id) {
    std::lock_guard lock(mutex_);
    const std::string select = "SELECT " + deviceColumns + " FROM devices WHERE id = ?";
    Statement statement(database_, select.c_str());
    statement.bind(id);
    if (!statement.step())
        return std::nullopt;
    return deviceFrom(statement);
}

// The WHERE of the update lets a stored live grant take any record, and a stored ended one only
// another ended status. With 'revoked' stored, saving 'active' changes no row and reports no
// error; with 'active' stored, saving 'revoked' is written. A host holding an old record thus
// cannot undo what removeAccount() did through another connection.
void SqliteAccessStore::saveDevice(const DeviceRecord& device) {
    std::lock_guard lock(mutex_);
    // An ended grant is left as it is (see AccessStore::saveDevice).
    const std::string upsert =
        "INSERT INTO devices (" + deviceColumns +
        ") "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT (id) DO UPDATE SET secret_hash = excluded.secret_hash, "
        "name = excluded.name, user_name = excluded.user_name, "
        "host_key = excluded.host_key, matching_code = excluded.matching_code, "
        "client_key = excluded.client_key, status = excluded.status, "
        "version = excluded.version, allow_chat = excluded.allow_chat, "
        "enrolled_at = excluded.enrolled_at, enrolled_order = excluded.enrolled_order, "
        "activated_order = excluded.activated_order, ended_order = excluded.ended_order, "
        "account = excluded.account "
        "WHERE devices.status NOT IN ('revoked', 'expired') "
        "OR excluded.status IN ('revoked', 'expired')";
    Statement(database_, upsert.c_str())
        .bind(device.id)
        .bind(device.secretHash)
        .bind(device.name)
        .bind(device.user)
        .bind(device.hostKey)
        .bind(device.matchingCode)
        .bind(device.clientKey)
        .bind(std::string(deviceStatusName(device.status)))
        .bind(device.version)
        .bind(std::int64_t(device.allowChat))
        .bind(device.enrolledAt)
        .bind(std::int64_t(device.enrolledOrder))
        .bind(std::int64_t(device.activatedOrder))
        .bind(std::int64_t(device.endedOrder))
        .bind(device.account)
        .step();
}

void SqliteAccessStore::forgetDevices(const std::vector<std::string>& ids) {
    std::lock_guard lock(mutex_);
    // All ids go or none: an exception on the third brings back the first two. An id without a row
    // deletes nothing and is no error.
    Transaction transaction(database_);
    for (const std::string& id : ids)
        Statement(database_, "DELETE FROM devices WHERE id = ?").bind(id).step();
    transaction.commit();
}

// True when the nonce was not yet recorded, false when it was. Old ones are dropped first,
// strictly below the bound: with forgetBefore 1000, a nonce signed at 999 goes and one signed at
// 1000 stays.
bool SqliteAccessStore::useNonce(const std::string& nonce, std::int64_t signedAt,
                                 std::int64_t forgetBefore) {
    std::lock_guard lock(mutex_);
    Transaction transaction(database_);
    Statement(database_, "DELETE FROM owner_nonces WHERE signed_at < ?").bind(forgetBefore).step();
    Statement(database_,
              "INSERT INTO owner_nonces (nonce, signed_at) VALUES (?, ?) "
              "ON CONFLICT (nonce) DO NOTHING")
        .bind(nonce)
        .bind(signedAt)
        .step();
    // Counts the rows of the latest write, 0 when the conflict clause skipped the insert. The
    // mutex keeps another thread's write on this connection from coming between the two.
    const bool recorded = sqlite3_changes(database_) == 1;
    transaction.commit();
    return recorded;
}

// The numbers are positions in accountColumns, and the values fill AccountRecord in the order of
// its members.
AccountRecord SqliteAccessStore::accountFrom(const Statement& row) {
    return {row.text(0), row.text(1), row.number(2), row.bytes(3)};
}

std::vector<AccountRecord> SqliteAccessStore::accounts() {
    std::lock_guard lock(mutex_);
    const std::string select = "SELECT " + accountColumns + " FROM accounts ORDER BY name";
    Statement statement(database_, select.c_str());
    std::vector<AccountRecord> accounts;
    while (statement.step())
        accounts.push_back(accountFrom(statement));
    return accounts;
}

AccountChange SqliteAccessStore::addAccount(const AccountRecord& account) {
    if (!isAccountName(account.name))
        return AccountChange::invalidName;
    std::lock_guard lock(mutex_);
    // The conflict clause covers the name alone. A credential hash that another account already
    // has breaks the UNIQUE rule instead and throws AccessStoreError.
    Statement(database_,
              "INSERT INTO accounts (name, credential_hash, created_at, owner_key) "
              "VALUES (?, ?, ?, ?) ON CONFLICT (name) DO NOTHING")
        .bind(account.name)
        .bind(account.credentialHash)
        .bind(account.createdAt)
        .bindBytes(account.ownerKey)
        .step();
    return sqlite3_changes(database_) == 1 ? AccountChange::done : AccountChange::nameTaken;
}

// Deleting the account and ending its devices share one transaction, so no other connection sees
// the account gone while its grants still run.
AccountChange SqliteAccessStore::removeAccount(const std::string& name) {
    std::lock_guard lock(mutex_);
    Transaction transaction(database_);
    Statement(database_, "DELETE FROM accounts WHERE name = ?").bind(name).step();
    // Returning here lets the transaction roll back; the delete matched nothing, so nothing is
    // lost.
    if (sqlite3_changes(database_) != 1)
        return AccountChange::unknownName;
    // One after another, each after every order the host has given out, as the host would.
    Statement ending(
        database_,
        "SELECT id FROM devices WHERE account = ? AND status NOT IN ('revoked', 'expired')");
    ending.bind(name);
    std::vector<std::string> ids;
    // The ids are gathered before any update: changing rows of a table that a SELECT is still
    // walking leaves it open which rows that SELECT returns.
    while (ending.step())
        ids.push_back(ending.text(0));
    // The maximum is read anew for each device. If the highest order in the table is 7, the first
    // device ends at 8 and the second at 9. The inner MAX calls run over all rows, and the outer
    // one picks the largest of the three results. Raising version makes a change that still
    // expects the old number stale.
    for (const std::string& id : ids) {
        Statement(database_,
                  "UPDATE devices SET status = 'revoked', version = version + 1, "
                  "ended_order = 1 + (SELECT MAX(MAX(enrolled_order), MAX(activated_order), "
                  "MAX(ended_order)) FROM devices) WHERE id = ?")
            .bind(id)
            .step();
    }
    transaction.commit();
    return AccountChange::done;
}

// SQLite counts a matched row as changed even when the value stays the same, so setting the same
// key again also answers done. The key is bound first because its question mark comes first.
AccountChange SqliteAccessStore::setOwnerKey(const std::string& name, const std::string& ownerKey) {
    std::lock_guard lock(mutex_);
    Statement(database_, "UPDATE accounts SET owner_key = ? WHERE name = ?")
        .bindBytes(ownerKey)
        .bind(name)
        .step();
    return sqlite3_changes(database_) == 1 ? AccountChange::done : AccountChange::unknownName;
}

// The caller passes the hash, not the credential itself. The hash is unique, so the first row is
// the only one.
std::optional<AccountRecord> SqliteAccessStore::accountWithCredential(
    const std::string& credentialHash) {
    std::lock_guard lock(mutex_);
    const std::string select =
        "SELECT " + accountColumns + " FROM accounts WHERE credential_hash = ?";
    Statement statement(database_, select.c_str());
    statement.bind(credentialHash);
    if (!statement.step())
        return std::nullopt;
    return accountFrom(statement);
}

}  // namespace zellori::host
