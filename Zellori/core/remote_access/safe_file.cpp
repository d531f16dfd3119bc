// Reading and creating the small files that guard access.
#include "Zellori/core/remote_access/safe_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "Zellori/core/remote_access/setup_failure.h"
#include "common/file_descriptor.h"

namespace zellori::RemoteAccessSafeFile {
namespace {

constexpr std::size_t chunkSize = 8192;

QString text(const std::string& path) {
    return QString::fromStdString(path);
}

// What to open relative to `folder`: the whole path, or only its last name in an open folder.
std::string opened(const std::string& path, int folder) {
    // The last name starts one past the last slash, so "/a/b/key" gives "key"; without a slash,
    // rfind returns npos, npos + 1 wraps to 0 and the whole text is kept.
    return folder == AT_FDCWD ? path : path.substr(path.rfind('/') + 1);
}

}  // namespace

std::optional<std::string> read(const std::string& path, uid_t owner, std::size_t limit,
                                bool privateOnly, int folder) {
    // O_NONBLOCK keeps the open from hanging on a named pipe with no writer, which the
    // regular-file test below then refuses.
    const FileDescriptor file(::openat(folder, opened(path, folder).c_str(),
                                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) {
        if (errno == ENOENT)
            return std::nullopt;
        throw RemoteAccessSetupFailure(QStringLiteral("Cannot safely read ") + text(path) + '.');
    }
    struct stat status {};
    const mode_t forbidden = privateOnly ? 077 : 022;
    // The open descriptor is examined, not the path, so the file that passes is the one read even
    // if the name is replaced meanwhile. Mode 0644 passes the 022 mask, 0664 leaves 020 and is
    // refused; under 077 even 0640 fails.
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != owner ||
        status.st_nlink != 1 || (status.st_mode & forbidden) != 0 ||
        std::size_t(status.st_size) > limit) {
        throw RemoteAccessSetupFailure(
            QStringLiteral("Unsafe file ownership, size or permissions: ") + text(path));
    }
    std::string data;
    char buffer[chunkSize];
    for (;;) {
        const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            throw RemoteAccessSetupFailure(QStringLiteral("File read failed."));
        if (count == 0)
            return data;
        data.append(buffer, std::size_t(count));
        // The size seen by fstat can be out of date by now, so the limit holds for the bytes
        // actually read; exactly `limit` bytes still pass.
        if (data.size() > limit)
            throw RemoteAccessSetupFailure(QStringLiteral("File grew while reading."));
    }
}

void create(const std::string& path, std::string_view data, mode_t mode, int folder) {
    const std::string name = opened(path, folder);
    // O_EXCL fails on an existing name, so the removal in `fail` is reached only after this call
    // has made the file itself.
    const int fd =
        ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        throw RemoteAccessSetupFailure(QStringLiteral("Cannot safely create ") + text(path) + '.');
    const FileDescriptor file(fd);
    // Throws after removing the file, so no step after a failed one runs.
    auto fail = [&](const char* message) {
        ::unlinkat(folder, name.c_str(), 0);
        throw RemoteAccessSetupFailure(QString::fromUtf8(message));
    };
    // The mode asked for, whatever the umask took away.
    if (::fchmod(fd, mode) != 0)
        fail("File write failed.");
    // A result that converts to true means the write failed.
    if (writeAll(fd, data))
        fail("File write failed.");
    if (::fsync(fd) != 0)
        fail("File synchronization failed.");
}

}  // namespace zellori::RemoteAccessSafeFile
