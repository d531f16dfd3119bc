// The SSH side of remote access: canonical keys, the host key, and the device's line in
// authorized_keys with the safe-file checks, the lock and concurrent writers.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "Zellori/core/remote_access/access_error.h"
#include "Zellori/core/remote_access/authorized_key.h"
#include "Zellori/core/remote_access/safe_file.h"
#include "Zellori/core/remote_access/setup_failure.h"
#include "common/base64.h"
#include "testing/temporary_directory.h"
#include "testing/test_files.h"

namespace zellori {
namespace {

namespace fs = std::filesystem;

// The public key blob's fixed prefix in SSH wire format: a 4-byte big-endian length of 11, the
// 11-byte type name and the 4-byte length 32 of the key that follows, so 4 + 11 + 4 = 19 bytes.
// The length must be passed explicitly, because the literal starts with a zero byte and would
// otherwise end there as a C string.
const std::string header = std::string("\0\0\0\x0bssh-ed25519\0\0\0\x20", 19);

// With the default size the blob is 19 + 32 = 51 bytes, which base64 turns into 68 characters
// without padding. Different fill characters give different keys of the same form; another size
// leaves the header still claiming 32.
std::string key(char fill = 'k', std::size_t size = 32) {
    return "ssh-ed25519 " + encodeBase64(header + std::string(size, fill));
}

const std::string deviceId = "0123456789abcdef0123456789abcdef";

// The message of the RemoteAccessSetupFailure `action` throws, or "no failure".
template <typename Action>
std::string failure(Action action) {
    // Only RemoteAccessSetupFailure is turned into text. An exception of an unrelated type leaves
    // the helper and fails the test by itself.
    try {
        action();
    } catch (const RemoteAccessSetupFailure& failure) {
        return failure.message().toStdString();
    }
    return "no failure";
}

// The temporary stream is closed at the end of its statement, so the text is on disk before the
// mode is set. Setting the mode explicitly keeps the result independent of the umask, which
// matters because the permission checks are under test.
void write(const fs::path& path, const std::string& text, fs::perms mode = fs::perms(0600)) {
    std::ofstream(path, std::ios::binary) << text;
    fs::permissions(path, mode);
}

TEST(RemoteAccessAuthorizedKey, CanonicalAcceptsOnlyTheBareEd25519Form) {
    EXPECT_EQ(RemoteAccessAuthorizedKey::canonical(key()), key());
    // Whitespace around the key is trimmed, so a line read with its newline is accepted; text
    // after the key, as in the first refused case, is not.
    EXPECT_EQ(RemoteAccessAuthorizedKey::canonical("  " + key() + "\n"), key());
    // Skips the 12 characters of the type name and its space, which leaves the base64 part for
    // building the variants.
    const std::string blob = key().substr(12);
    const std::string refused[] = {
        key() + " laptop",                                        // a comment
        "ssh-rsa " + blob,                                        // another type
        blob,                                                     // no type
        "ssh-ed25519 " + blob.substr(0, blob.size() - 1),         // padding missing
        key('k', 31),                                             // 50 bytes
        key('k', 33),                                             // 52 bytes
        "ssh-ed25519 " + encodeBase64(std::string(51, 'x')),      // wrong layout
        "ssh-ed25519 " + blob.substr(0, blob.size() - 2) + "x=",  // not canonical
        "",
    };
    for (const std::string& text : refused) {
        EXPECT_EQ(failure([&] { RemoteAccessAuthorizedKey::canonical(text); }),
                  "Invalid Ed25519 SSH public key.")
            << text;
    }
}

TEST(RemoteAccessAuthorizedKey, LineRestrictsTheKeyToLoopback) {
    EXPECT_EQ(
        RemoteAccessAuthorizedKey::line(deviceId, key()),
        "from=\"127.0.0.1\",restrict,command=\"/bin/sh\" " + key() + " zellori-device-" + deviceId);
    // An id must be exactly 32 lowercase hexadecimal digits: these have capitals, 31 digits and 33
    // digits.
    for (const std::string& id :
         {std::string("0123456789ABCDEF0123456789abcdef"), deviceId.substr(1), deviceId + "0"}) {
        // failure() does not fit here, since the check needs the error case of a RemoteAccessError
        // and not the message of a setup failure.
        try {
            RemoteAccessAuthorizedKey::line(id, key());
            ADD_FAILURE() << id;
        } catch (const RemoteAccessError& error) {
            EXPECT_EQ(error.errorCase(), RemoteAccessError::Case::invalidIdentity);
        }
    }
}

TEST(RemoteAccessAuthorizedKey, HostKeyDropsTheCommentAndNeedsRoot) {
    testing::TemporaryDirectory directory;
    const fs::path path = directory.path() / "host.pub";
    // Mode 0644 lets everyone read the file, which is accepted for a public key; what counts is
    // the owner.
    write(path, key() + " root@host\n", fs::perms(0644));
    // The file belongs to whoever runs the test. Run as root it is accepted and loses its comment;
    // run as another user it must be refused.
    if (::geteuid() == 0)
        EXPECT_EQ(RemoteAccessAuthorizedKey::hostKey(path.string()), key());
    else
        EXPECT_NE(failure([&] { RemoteAccessAuthorizedKey::hostKey(path.string()); }),
                  "no failure");
    // A missing file gets its own message, which tells the user what to do instead of reporting an
    // unsafe file.
    EXPECT_EQ(
        failure([&] { RemoteAccessAuthorizedKey::hostKey((directory.path() / "none").string()); }),
        "Enable the SSH server for your user in the SSH server's settings, then retry.");
}

// GoogleTest builds a new fixture for each test, so each one starts with an empty temporary home.
// The .ssh folder is deliberately not made here: some tests check that it gets created, others
// that it does not.
class AuthorizedKeys : public ::testing::Test {
protected:
    std::string home() const { return directory_.path().string(); }
    fs::path sshDirectory() const { return directory_.path() / ".ssh"; }
    fs::path keyFile() const { return sshDirectory() / "authorized_keys"; }
    std::string contents() const { return testing::readText(keyFile()); }
    // Runs install or remove on the temporary home. `beforeRename` is called after the key file
    // was read and before the new one replaces it, which lets a test act as a second writer at
    // that moment.
    void update(bool install, const std::function<void()>& beforeRename = {}) {
        if (install)
            RemoteAccessAuthorizedKey::install(deviceId, key(), home(), beforeRename);
        else
            RemoteAccessAuthorizedKey::remove(deviceId, home(), beforeRename);
    }
    std::string deviceLine() const { return RemoteAccessAuthorizedKey::line(deviceId, key()); }
    // No file but the key file and the lock file is left in the SSH folder.
    void expectNoTemporaryFiles() const {
        for (const auto& entry : fs::directory_iterator(sshDirectory())) {
            const std::string name = entry.path().filename().string();
            EXPECT_TRUE(name == "authorized_keys" || name == ".zellori-keys.lock") << name;
        }
    }

private:
    testing::TemporaryDirectory directory_;
};

TEST_F(AuthorizedKeys, InstallCreatesThePrivateFolderAndOneLine) {
    update(true);
    // The mask keeps the nine rwx bits and drops set-id and sticky bits from the comparison.
    EXPECT_EQ(fs::status(sshDirectory()).permissions() & fs::perms::all, fs::perms(0700));
    EXPECT_EQ(contents(), deviceLine() + "\n");
    EXPECT_EQ(fs::status(keyFile()).permissions() & fs::perms::all, fs::perms(0600));
    update(true);
    EXPECT_EQ(contents(), deviceLine() + "\n") << "installing twice changes nothing";
    expectNoTemporaryFiles();
}

TEST_F(AuthorizedKeys, KeepsOtherLinesByteForByte) {
    fs::create_directory(sshDirectory());
    // The mode is set separately because create_directory is subject to the umask, and a folder
    // that others can write to is refused.
    fs::permissions(sshDirectory(), fs::perms(0700));
    // Holds what a careless rewrite would normalise: a CRLF ending, an empty line, leading spaces
    // and a last line without a newline.
    const std::string others = "# mine\r\nssh-rsa AAAA me@laptop\n\n  ssh-ed25519 BBBB x";
    write(keyFile(), others);
    update(true);
    // Installing first ends the unfinished last line, or the device's line would be glued to the
    // key before it. That newline stays after removal, so the file ends up as `others` plus one
    // newline.
    EXPECT_EQ(contents(), others + "\n" + deviceLine() + "\n");
    update(false);
    EXPECT_EQ(contents(), others + "\n");
    update(false);
    EXPECT_EQ(contents(), others + "\n") << "removing what is not there changes nothing";

    write(keyFile(), deviceLine() + "\n");
    update(false);
    EXPECT_EQ(contents(), "") << "removing the only line leaves an empty file";
    expectNoTemporaryFiles();
}

// Whatever key a line of the device holds (an earlier one, one written by hand), removing takes
// it: no way in is left once access is off. Other devices' lines stay.
TEST_F(AuthorizedKeys, RemovingTakesEveryLineOfTheDevice) {
    fs::create_directory(sshDirectory());
    fs::permissions(sshDirectory(), fs::perms(0700));
    // This line holds the same key as the device's own and differs only in the id, so it survives
    // only if removal matches the comment and not the key.
    const std::string otherDevice = RemoteAccessAuthorizedKey::line(std::string(32, 'e'), key());
    const std::string others = "ssh-rsa AAAA me@laptop\n" + otherDevice + "\n";
    const std::string comment = " zellori-device-" + deviceId;
    // Four lines to take: a generated one with an older key, one without options that ends in
    // CRLF, one with a tab before the comment and spaces after it, and the current one.
    write(keyFile(), others + RemoteAccessAuthorizedKey::line(deviceId, key('a')) + "\n" +
                         key('b') + comment + "\r\n" + key('c') + "\t" + comment.substr(1) +
                         "  \n" + deviceLine() + "\n");
    update(false);
    EXPECT_EQ(contents(), others);
    expectNoTemporaryFiles();

    // A comment that only contains the device's is another's.
    const std::string longer = key() + comment + "0\n" + key() + " x" + comment.substr(1) + "\n";
    write(keyFile(), longer);
    update(false);
    EXPECT_EQ(contents(), longer);
}

TEST_F(AuthorizedKeys, RemovingWithoutAnSshFolderDoesNothing) {
    update(false);
    EXPECT_FALSE(fs::exists(sshDirectory()));
}

TEST_F(AuthorizedKeys, RefusesUnsafeOrUnexpectedFilesAndChangesNothing) {
    fs::create_directory(sshDirectory());
    fs::permissions(sshDirectory(), fs::perms(0700));
    const std::string unsafe = "Unsafe file ownership, size or permissions: " + keyFile().string();
    // One bad state of the key file: `prepare` creates it, `message` is the exact failure
    // expected, and `name` shows up in the output when a check fails.
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::string message;
    };
    const std::string otherKey = RemoteAccessAuthorizedKey::line(deviceId, key('o'));
    const Case cases[] = {
        {"another key of this device", [&] { write(keyFile(), otherKey + "\n"); },
         "This device's SSH key changed; disable the old enrollment first."},
        {"not UTF-8", [&] { write(keyFile(), "ok\n\xff\xfe\n"); },
         "SSH key file is not UTF-8; nothing changed."},
        {"group-writable", [&] { write(keyFile(), "ok\n", fs::perms(0620)); }, unsafe},
        {"over 1 MiB", [&] { write(keyFile(), std::string(1048577, 'x')); }, unsafe},
        {"two links",
         [&] {
             // The file's content and mode are fine here; only the second name for the same file
             // makes it unsafe.
             write(keyFile(), "ok\n");
             fs::create_hard_link(keyFile(), sshDirectory() / "second");
         },
         unsafe},
        {"a symbolic link",
         [&] {
             // The target itself would pass, so the refusal comes from the link. It has another
             // message than the other cases because reading already fails.
             write(sshDirectory() / "real", "ok\n");
             fs::create_symlink(sshDirectory() / "real", keyFile());
         },
         "Cannot safely read " + keyFile().string() + "."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case left, since creating a hard link or symbolic link fails if
        // the name is taken. Removing a name that does not exist is no error.
        fs::remove(keyFile());
        fs::remove(sshDirectory() / "second");
        fs::remove(sshDirectory() / "real");
        c.prepare();
        const std::string before = contents();
        EXPECT_EQ(failure([&] { update(true); }), c.message);
        EXPECT_EQ(contents(), before);
    }
    // The last case leaves its link target behind, which expectNoTemporaryFiles would report as a
    // stray file.
    fs::remove(sshDirectory() / "second");
    fs::remove(sshDirectory() / "real");
    expectNoTemporaryFiles();
}

TEST_F(AuthorizedKeys, AForeignOwnerIsRefused) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give the file away";
    // Installing first makes a file that passes every check, so the changed owner is the only
    // reason for the refusal.
    update(true);
    ASSERT_EQ(::chown(keyFile().c_str(), 65534, 65534), 0);
    EXPECT_EQ(failure([&] { update(false); }),
              "Unsafe file ownership, size or permissions: " + keyFile().string());
    EXPECT_EQ(contents(), deviceLine() + "\n");
}

TEST_F(AuthorizedKeys, AnUnsafeFolderIsRefused) {
    fs::create_directory(sshDirectory());
    // Group write access to the folder would let others swap the key file, so installing stops
    // before creating it.
    fs::permissions(sshDirectory(), fs::perms(0770));
    EXPECT_EQ(failure([&] { update(true); }), "Unsafe directory: " + sshDirectory().string());
    EXPECT_FALSE(fs::exists(keyFile()));
}

TEST_F(AuthorizedKeys, AHeldLockMeansBusy) {
    update(true);
    const std::string lock = (sshDirectory() / ".zellori-keys.lock").string();
    // Opened without O_CREAT, so this also shows that the install left its lock file in place.
    // flock locks belong to the open file and not to the process, which is why this descriptor
    // blocks the update made from the same process.
    const int fd = ::open(lock.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    EXPECT_EQ(failure([&] { update(false); }), "SSH key file is busy or unsafe; retry.");
    ::close(fd);
    EXPECT_EQ(contents(), deviceLine() + "\n");
    update(false);
    EXPECT_EQ(contents(), "");
}

TEST_F(AuthorizedKeys, AWriterBetweenReadAndRenameIsDetected) {
    update(true);
    const std::string edited = deviceLine() + "\nssh-rsa AAAA added@meanwhile\n";
    // The hook rewrites the file after it was read. Carrying on with the rename would silently
    // lose the added key, so the update has to give up, keep the edit and delete its own temporary
    // file.
    EXPECT_EQ(failure([&] { update(false, [&] { write(keyFile(), edited); }); }),
              "SSH keys changed concurrently; retry.");
    EXPECT_EQ(contents(), edited);
    expectNoTemporaryFiles();
}

TEST(RemoteAccessSafeFile, ReadsOnlyPrivateEnoughFilesAndCreatesExclusively) {
    testing::TemporaryDirectory directory;
    const fs::path path = directory.path() / "secret";
    // A file that does not exist is an empty result and not a failure, so callers can tell absent
    // from unsafe.
    EXPECT_EQ(RemoteAccessSafeFile::read(path.string(), ::geteuid(), 100, true), std::nullopt);

    RemoteAccessSafeFile::create(path.string(), "abc", 0600);
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(0600));
    EXPECT_EQ(RemoteAccessSafeFile::read(path.string(), ::geteuid(), 100, true), "abc");
    // Creating never overwrites: the second call fails and the first content stays.
    EXPECT_EQ(failure([&] { RemoteAccessSafeFile::create(path.string(), "new", 0600); }),
              "Cannot safely create " + path.string() + ".");
    EXPECT_EQ(testing::readText(path), "abc");

    // With 0640 the last argument decides: false accepts a file the group can read, true refuses
    // it.
    fs::permissions(path, fs::perms(0640));
    EXPECT_EQ(RemoteAccessSafeFile::read(path.string(), ::geteuid(), 100, false), "abc");
    EXPECT_EQ(failure([&] { RemoteAccessSafeFile::read(path.string(), ::geteuid(), 100, true); }),
              "Unsafe file ownership, size or permissions: " + path.string());
    EXPECT_EQ(
        failure([&] { RemoteAccessSafeFile::read(path.string(), ::geteuid() + 1, 100, false); }),
        "Unsafe file ownership, size or permissions: " + path.string());
    // The limit is in bytes and the file has three, so a limit of two refuses it instead of
    // returning a shortened text.
    EXPECT_EQ(failure([&] { RemoteAccessSafeFile::read(path.string(), ::geteuid(), 2, false); }),
              "Unsafe file ownership, size or permissions: " + path.string());
    EXPECT_EQ(failure([&] {
                  RemoteAccessSafeFile::read(directory.path().string(), ::geteuid(), 100, false);
              }),
              "Unsafe file ownership, size or permissions: " + directory.path().string());
}

}  // namespace
}  // namespace zellori
