// `zellori-host user …`: add, list and remove accounts and register their owners' keys.
#include "zellori_host/user_command.h"

#include <chrono>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <optional>

#include "common/sha256.h"
#include "zellori_host/host_token.h"
#include "zellori_host/remote_access/access_devices.h"
#include "zellori_host/remote_access/owner_signature.h"
#include "zellori_host/remote_access/sqlite_access_store.h"

namespace zellori::host {

// A const array at namespace scope is private to its source file by default. The extern
// declaration in the header included above is what lets other files link to it.
const char userUsage[] =
    "usage: zellori-host user add NAME [--owner-key FILE] [--data-dir DIR]\n"
    "       zellori-host user list [--data-dir DIR]\n"
    "       zellori-host user remove NAME [--data-dir DIR]\n"
    "       zellori-host user owner-key NAME FILE [--data-dir DIR]\n"
    "Keeps the host's accounts in DIR/host.sqlite3 (the host's --data-dir; default:\n"
    "$XDG_DATA_HOME/Zellori/host, ~/.local/share/Zellori/host). NAME is 1 to 64 of A-Z, a-z,\n"
    "0-9, '.', '_' and '-'.\n"
    "  add        makes the account's chat credential, 64 lower-case hexadecimal digits, and\n"
    "             prints it on standard output this once: the host keeps only its SHA-256\n"
    "  list       prints each account's name, creation time (UTC) and, when it has one, the\n"
    "             fingerprint of its owner key\n"
    "  remove     removes the account and revokes the devices its owner approved; a running\n"
    "             host refuses its credential and ends those devices' connections from then on\n"
    "  owner-key  registers the account owner's Ed25519 public key, FILE holding its 32 raw\n"
    "             bytes (the owner computer's /var/lib/com.brannoc.zellori-owner/public.key):\n"
    "             with the account's credential, that owner approves and revokes the account's\n"
    "             devices; --owner-key does the same when adding\n";

namespace {

struct Action {
    const char* name;
    std::size_t words;  // the action's own name included
};

// Options are not counted, because the parser takes them out first: `add bob --owner-key k` leaves
// two words, `owner-key bob k` leaves three.
constexpr Action actions[] = {{"add", 2}, {"list", 1}, {"remove", 2}, {"owner-key", 3}};

std::int64_t nowMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The division drops the milliseconds: 1700000000123 becomes 1700000000 and prints as
// 2023-11-14T22:13:20Z. A time gmtime_r cannot convert gives an empty string.
std::string utcTime(std::int64_t milliseconds) {
    const std::time_t seconds = std::time_t(milliseconds / 1000);
    std::tm parts{};
    char text[32] = "";
    if (gmtime_r(&seconds, &parts))
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// The owner key in `path`; nothing, with the reason on `err`, when it holds no key.
std::optional<std::string> ownerKeyFrom(const std::string& path, std::ostream& err) {
    std::optional<std::string> key = readOwnerKeyFile(path);
    if (!key)
        err << "zellori-host: cannot read the owner key file " << path << "\n";
    else if (key->size() != ownerKeyBytes)
        err << "zellori-host: " << path << " does not hold an owner key (32 raw bytes)\n";
    else
        return key;
    // Both failures arrive here with their reason already written, so the caller only has to
    // return its status.
    return std::nullopt;
}

// Turns the store's answer into the exit status and explains a refusal; a success message is left
// to the caller. There is no default label, so an enumerator added without a case would return 1
// silently.
int report(AccountChange change, const std::string& name, std::ostream& err) {
    switch (change) {
        case AccountChange::done:
            return 0;
        case AccountChange::invalidName:
            err << "zellori-host: invalid account name " << name << "\n";
            break;
        case AccountChange::nameTaken:
            err << "zellori-host: an account named " << name << " exists already\n";
            break;
        case AccountChange::unknownName:
            err << "zellori-host: there is no account named " << name << "\n";
            break;
    }
    return 1;
}

}  // namespace

// Works in stages: sort the arguments into options and words, check them, read the owner key, then
// open the store. Each status 2 is returned before the data folder is touched. Only the
// credential, the list and the help go to `out`; messages go to `err`, so a script can capture the
// credential alone.
int runUserCommand(const std::vector<std::string>& arguments, const std::string& defaultDataDir,
                   std::ostream& out, std::ostream& err) {
    std::string dataDir = defaultDataDir;
    std::optional<std::string> ownerKeyFile;
    std::vector<std::string> words;
    auto usageError = [&](const std::string& problem) {
        err << "zellori-host: " << problem << "\n" << userUsage;
        return 2;
    };
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // Takes effect when the loop reaches it: `--help --bogus` prints the help and returns 0,
        // while `--bogus --help` is already a usage error.
        if (argument == "--help" || argument == "-h") {
            out << userUsage;
            return 0;
        }
        if (argument == "--data-dir") {
            if (i + 1 == arguments.size())
                return usageError("--data-dir needs a value");
            // The next argument is taken as the value whatever it looks like, even `--help`, and a
            // repeated option replaces the earlier value.
            dataDir = arguments[++i];
        } else if (argument == "--owner-key") {
            if (i + 1 == arguments.size())
                return usageError("--owner-key needs a value");
            ownerKeyFile = arguments[++i];
        } else if (argument.rfind("--", 0) == 0) {
            // Only the separate form `--data-dir DIR` is known, so `--data-dir=DIR` ends here. An
            // argument with a single dash, other than `-h`, counts as a word.
            return usageError("unknown option " + argument);
        } else {
            words.push_back(argument);
        }
    }
    if (words.empty())
        return usageError("user needs add, list or remove");
    const Action* action = nullptr;
    for (const Action& known : actions) {
        if (words[0] == known.name)
            action = &known;
    }
    if (!action)
        return usageError("unknown user command " + words[0]);
    // The uses of words[1] and words[2] below rely on this count.
    if (words.size() != action->words)
        return usageError("wrong number of arguments for user " + words[0]);
    if (ownerKeyFile && words[0] != std::string("add"))
        return usageError("--owner-key goes with user add only");
    // Stays empty for `list`, the one action without a name, which is why the check below looks at
    // the word count first.
    const std::string name = words.size() > 1 ? words[1] : std::string();
    if (words.size() > 1 && !isAccountName(name)) {
        return usageError("invalid account name \"" + name +
                          "\": 1 to 64 of A-Z, a-z, 0-9, '.', '_' and '-'");
    }

    // Read before the store is touched: a key that is not one changes nothing.
    std::optional<std::string> ownerKey;
    if (ownerKeyFile || words[0] == std::string("owner-key")) {
        // The two sources cannot compete: --owner-key has been refused for every action but `add`,
        // and for `owner-key` the count check guarantees words[2].
        ownerKey = ownerKeyFrom(ownerKeyFile ? *ownerKeyFile : words[2], err);
        if (!ownerKey)
            return 1;
    }

    // A folder that cannot be made or a store that refuses its file throws, and ends as one
    // message and status 1.
    try {
        const std::filesystem::path dataPath = dataDir;
        // Makes missing parent folders too and accepts an existing one. This runs for every
        // action, so even `list` creates the folder.
        std::filesystem::create_directories(dataPath);
        SqliteAccessStore store(dataPath / "host.sqlite3");
        if (words[0] == std::string("add")) {
            // Made before the store is asked, so if the name is taken this credential is dropped
            // without being shown. The store receives only its SHA-256.
            const HostToken credential = HostToken::make();
            const int status = report(store.addAccount({name, sha256Hex(credential.value()),
                                                        nowMilliseconds(), ownerKey.value_or("")}),
                                      name, err);
            if (status == 0) {
                // Printed only once the account is stored, and flushed at once by std::endl,
                // because the credential cannot be recovered from the hash.
                out << credential.value() << std::endl;
                err << "zellori-host: added account " << name
                    << "; its chat credential above is shown this once\n";
            }
            return status;
        }
        if (words[0] == std::string("list")) {
            for (const AccountRecord& account : store.accounts()) {
                out << account.name << "  created " << utcTime(account.createdAt);
                // An empty string stands for no owner key, as `add` stores it when --owner-key was
                // not given.
                if (!account.ownerKey.empty())
                    out << "  owner key " << keyFingerprint(account.ownerKey);
                out << "\n";
            }
            return 0;
        }
        if (words[0] == std::string("owner-key")) {
            const int status = report(store.setOwnerKey(name, *ownerKey), name, err);
            if (status == 0) {
                err << "zellori-host: account " << name << " has the owner key "
                    << keyFingerprint(*ownerKey) << "\n";
            }
            return status;
        }
        // Reached by elimination, not by a test for `remove`. An action added to the `actions`
        // table without its own branch above would end here and remove the named account.
        return report(store.removeAccount(name), name, err);
    } catch (const std::exception& error) {
        err << "zellori-host: " << error.what() << "\n";
        return 1;
    }
}

}  // namespace zellori::host
