// This computer's SSH side of remote access.
#include "Zellori/core/remote_access/authorized_key.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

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

constexpr std::size_t keyFileLimit = 1048576;
constexpr std::size_t hostKeyLimit = 1024;
constexpr char options[] = "from=\"127.0.0.1\",restrict,command=\"/bin/sh\" ";
constexpr char deviceComment[] = " zellori-device-";

std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> pieces;
    std::istringstream stream{std::string(text)};
    for (std::string piece; stream >> piece;)
        pieces.push_back(piece);
    return pieces;
}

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
    ~KeyFileLock() {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }

private:
    int fd_ = -1;
};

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
            "Enable Remote Login for your user in System Settings \u2192 General \u2192 Sharing, "
            "then retry."));
    }
    std::vector<std::string> pieces = words(*text);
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
    return std::string(options) + canonical(key) + deviceComment + std::string(id);
}

void update(std::string_view id, std::string_view key, bool install, const std::string& home,
            const std::function<void()>& beforeRename) {
    const std::string deviceLine = line(id, key);
    const std::string directory = home + "/.ssh";
    const std::string keyFile = directory + "/authorized_keys";

    if (install && ::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST)
        throw RemoteAccessSetupFailure(QStringLiteral("Cannot create private directory."));
    struct stat status {};
    const bool found = ::lstat(directory.c_str(), &status) == 0;
    // Without an SSH folder there is nothing to remove.
    if (!found && !install && errno == ENOENT)
        return;
    if (!found || !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() ||
        (status.st_mode & 022) != 0) {
        throw RemoteAccessSetupFailure(QStringLiteral("Unsafe directory: ") +
                                       QString::fromStdString(directory));
    }

    const KeyFileLock lock(directory);
    const std::optional<std::string> before = readKeyFile(keyFile);
    const std::string text = before.value_or(std::string());
    if (!isUTF8(text))
        throw RemoteAccessSetupFailure(
            QStringLiteral("SSH key file is not UTF-8; nothing changed."));

    std::vector<std::string> lines = linesOf(text);
    const auto isDeviceLine = [&](const std::string& candidate) { return candidate == deviceLine; };
    const bool present = std::any_of(lines.begin(), lines.end(), isDeviceLine);
    if (install) {
        if (present)
            return;
        const std::string comment = deviceComment + std::string(id);
        if (std::any_of(lines.begin(), lines.end(), [&](const std::string& candidate) {
                return endsWith(candidate, comment);
            })) {
            throw RemoteAccessSetupFailure(
                QStringLiteral("This device's SSH key changed; disable the old enrollment first."));
        }
        if (lines.back().empty())
            lines.pop_back();
        lines.push_back(deviceLine);
        lines.emplace_back();
    } else {
        if (!present)
            return;
        std::erase_if(lines, isDeviceLine);
    }

    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i)
        joined += (i == 0 ? "" : "\n") + lines[i];
    const std::string temporary =
        directory + "/.zellori-" +
        QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
    RemoteAccessSafeFile::create(temporary, joined, 0600);
    try {
        if (beforeRename)
            beforeRename();
        if (readKeyFile(keyFile) != before)
            throw RemoteAccessSetupFailure(QStringLiteral("SSH keys changed concurrently; retry."));
        if (std::rename(temporary.c_str(), keyFile.c_str()) != 0)
            throw RemoteAccessSetupFailure(QStringLiteral("Could not save SSH key file."));
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
}

}  // namespace zellori::RemoteAccessAuthorizedKey
