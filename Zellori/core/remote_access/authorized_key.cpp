// This computer's SSH side of remote access.
#include "Zellori/core/remote_access/authorized_key.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <sstream>
#include <vector>

#include <QUtf8StringView>
#include <QUuid>

#include "Zellori/core/remote_access/access_error.h"
#include "Zellori/core/remote_access/safe_file.h"
#include "Zellori/core/remote_access/setup_failure.h"
#include "common/hex.h"
#include "common/ssh_public_key.h"

namespace zellori::RemoteAccessAuthorizedKey {
namespace {

// Builds, adds and removes the authorized_keys line that lets a device log in over SSH. `install`
// and `remove` each hand `change` an edit of the file's lines; `change` checks the folder, takes
// the lock, reads the file, runs the edit, writes a temporary file and renames it over the old one
// if a second read still matches the first. Keys pass through `canonical` before they enter a
// line, so the same key and id give the same text and `install` can compare whole lines.
constexpr std::size_t keyFileLimit = 1048576;
constexpr std::size_t hostKeyLimit = 1024;
// The trailing space separates the options from the key that `line` appends. The address has to
// match the IPv4 loopback address RemoteAccessLoopbackSSH connects to, or the SSH server would
// refuse the relayed login.
constexpr char options[] = "from=\"127.0.0.1\",restrict,command=\"/bin/sh\" ";
constexpr char deviceWord[] = "zellori-device-";

std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> pieces;
    std::istringstream stream{std::string(text)};
    for (std::string piece; stream >> piece;)
        pieces.push_back(piece);
    return pieces;
}

// Keeps the text after the last newline even when it is empty: "a\nb\n" gives "a", "b" and "", and
// empty text gives one empty line. Joining the pieces with newlines in `change` thus restores the
// same bytes, and `install` may call `back` without a check.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    lines.push_back(text.substr(start));
    return lines;
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool isUTF8(const std::string& bytes) {
    return QUtf8StringView(bytes.data(), qsizetype(bytes.size())).isValidUtf8();
}

// The key file's bytes as they are now; an absent file reads as nothing.
std::optional<std::string> readKeyFile(const std::string& path) {
    return RemoteAccessSafeFile::read(path, ::geteuid(), keyFileLimit, false);
}

// Holds the exclusive lock of the SSH folder's lock file for the life of the object.
class KeyFileLock {
public:
    explicit KeyFileLock(const std::string& directory) {
        const std::string path = directory + "/.zellori-keys.lock";
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        if (fd_ < 0)
            throw RemoteAccessSetupFailure(QStringLiteral("Cannot lock SSH key file."));
        struct stat status {};
        // LOCK_NB turns a lock held elsewhere into an error at once instead of a wait. The
        // descriptor is closed by hand here because a destructor does not run when its constructor
        // throws.
        if (::fstat(fd_, &status) != 0 || !S_ISREG(status.st_mode) ||
            status.st_uid != ::geteuid() || status.st_nlink != 1 || (status.st_mode & 077) != 0 ||
            ::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd_);
            throw RemoteAccessSetupFailure(
                QStringLiteral("SSH key file is busy or unsafe; retry."));
        }
    }
    KeyFileLock(const KeyFileLock&) = delete;
    KeyFileLock& operator=(const KeyFileLock&) = delete;
    // The lock file stays on disk: if it were deleted, one process could hold the old file while
    // another locks a new one of the same name.
    ~KeyFileLock() {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }

private:
    int fd_ = -1;
};

// True for a line that lets the device in, whatever its key: its comment, the last word before
// the spaces, tabs or carriage return the SSH server ignores, is the device's.
bool isLineOf(std::string_view candidate, std::string_view id) {
    const std::size_t end = candidate.find_last_not_of(" \t\r");
    if (end == std::string_view::npos)
        return false;
    const std::string word = deviceWord + std::string(id);
    const std::string_view trimmed = candidate.substr(0, end + 1);
    // The strict size comparison keeps the index below in range, so a line of the bare word does
    // not match. The blank before the word rules out a longer word with the same ending, such as
    // "my-zellori-device-" plus the id.
    return trimmed.size() > word.size() && endsWith(trimmed, word) &&
           (trimmed[trimmed.size() - word.size() - 1] == ' ' ||
            trimmed[trimmed.size() - word.size() - 1] == '\t');
}

// Runs `edit` on the key file's lines under the SSH folder's lock, and writes them back when it
// returns true and nobody changed the file meanwhile. `create` makes a missing SSH folder;
// without it, a missing folder means there is nothing to change.
void change(std::string_view id, const std::string& home, bool create,
            const std::function<void()>& beforeRename,
            const std::function<bool(std::vector<std::string>&)>& edit) {
    if (!isHexLower(id, 16))
        throw RemoteAccessError(RemoteAccessError::Case::invalidIdentity);
    const std::string directory = home + "/.ssh";
    const std::string keyFile = directory + "/authorized_keys";

    if (create && ::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST)
        throw RemoteAccessSetupFailure(QStringLiteral("Cannot create private directory."));
    struct stat status {};
    const bool found = ::lstat(directory.c_str(), &status) == 0;
    if (!found && !create && errno == ENOENT)
        return;
    // As lstat does not follow links, a symbolic link in place of the folder is refused. Mode 0755
    // passes the 022 test; 0775 fails, because a group with write access could replace the key
    // file.
    if (!found || !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() ||
        (status.st_mode & 022) != 0) {
        throw RemoteAccessSetupFailure(QStringLiteral("Unsafe directory: ") +
                                       QString::fromStdString(directory));
    }

    // Taken before the first read and held until the function returns, so two calls cannot both
    // edit the same old text. Programs that ignore this lock are the reason for the second read
    // below.
    const KeyFileLock lock(directory);
    const std::optional<std::string> before = readKeyFile(keyFile);
    const std::string text = before.value_or(std::string());
    if (!isUTF8(text))
        throw RemoteAccessSetupFailure(
            QStringLiteral("SSH key file is not UTF-8; nothing changed."));

    std::vector<std::string> lines = linesOf(text);
    if (!edit(lines))
        return;

    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i)
        joined += (i == 0 ? "" : "\n") + lines[i];
    // In the key file's own folder, because rename cannot move a file across file systems.
    const std::string temporary =
        directory + "/.zellori-" +
        QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
    RemoteAccessSafeFile::create(temporary, joined, 0600);
    try {
        if (beforeRename)
            beforeRename();
        // Comparing the optionals also tells an absent file from an empty one, so a file created
        // since the first read counts as a change.
        if (readKeyFile(keyFile) != before)
            throw RemoteAccessSetupFailure(QStringLiteral("SSH keys changed concurrently; retry."));
        if (std::rename(temporary.c_str(), keyFile.c_str()) != 0)
            throw RemoteAccessSetupFailure(QStringLiteral("Could not save SSH key file."));
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
}

}  // namespace

std::string canonical(std::string_view text) {
    std::optional<std::string> key = canonicalSSHPublicKey(text);
    if (!key)
        throw RemoteAccessSetupFailure(QStringLiteral("Invalid Ed25519 SSH public key."));
    return *key;
}

std::string hostKey(const std::string& path) {
    const std::optional<std::string> text =
        RemoteAccessSafeFile::read(path, 0, hostKeyLimit, false);
    if (!text || !isUTF8(*text)) {
        throw RemoteAccessSetupFailure(QStringLiteral(
            "Enable the SSH server for your user in the SSH server's settings, then retry."));
    }
    std::vector<std::string> pieces = words(*text);
    // Drops the comment, which `canonical` would reject: "ssh-ed25519 AAAA root@host" becomes
    // "ssh-ed25519 AAAA". With fewer than two words the text goes on as it is and `canonical`
    // throws.
    if (pieces.size() > 2)
        pieces.resize(2);
    std::string key;
    for (const std::string& piece : pieces)
        key += (key.empty() ? "" : " ") + piece;
    return canonical(key);
}

std::string line(std::string_view id, std::string_view key) {
    if (!isHexLower(id, 16))
        throw RemoteAccessError(RemoteAccessError::Case::invalidIdentity);
    return std::string(options) + canonical(key) + " " + deviceWord + std::string(id);
}

void install(std::string_view id, std::string_view key, const std::string& home,
             const std::function<void()>& beforeRename) {
    const std::string deviceLine = line(id, key);
    change(id, home, true, beforeRename, [&](std::vector<std::string>& lines) {
        // An identical line means the work is done, so the file is not rewritten and installing
        // twice is harmless. This test has to come before the next one, which would match the same
        // line and throw.
        if (std::find(lines.begin(), lines.end(), deviceLine) != lines.end())
            return false;
        if (std::any_of(lines.begin(), lines.end(),
                        [&](const std::string& candidate) { return isLineOf(candidate, id); })) {
            throw RemoteAccessSetupFailure(
                QStringLiteral("This device's SSH key changed; disable the old enrollment first."));
        }
        // Removes the empty piece after a final newline so that no blank line appears before the
        // new one; the empty piece added below ends the file with a newline. Both "a" and "a\n"
        // become "a\n", the device's line and a newline.
        if (lines.back().empty())
            lines.pop_back();
        lines.push_back(deviceLine);
        lines.emplace_back();
        return true;
    });
}

void remove(std::string_view id, const std::string& home,
            const std::function<void()>& beforeRename) {
    change(id, home, false, beforeRename, [&](std::vector<std::string>& lines) {
        // The count of erased lines decides whether `change` writes at all; an absent or unrelated
        // key file is left untouched.
        return std::erase_if(lines, [&](const std::string& candidate) {
                   return isLineOf(candidate, id);
               }) > 0;
    });
}

}  // namespace zellori::RemoteAccessAuthorizedKey
