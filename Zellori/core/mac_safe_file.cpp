// Reading and creating the small files that guard access.
#include "Zellori/core/mac_safe_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "Zellori/core/mac_setup_failure.h"

namespace zellori::MacSafeFile {
namespace {

constexpr std::size_t chunkSize = 8192;

// Owns one descriptor and closes it on every way out, throws included. Copying is deleted because
// two owners would close the same number twice. A negative value is held but not closed.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

QString text(const std::string& path) {
    return QString::fromStdString(path);
}

}  // namespace

std::optional<std::string> read(const std::string& path, uid_t owner, std::size_t limit,
                                bool privateOnly) {
    // O_NOFOLLOW refuses a symbolic link as the last path component. O_NONBLOCK keeps the open
    // from waiting for a writer when the path is a FIFO, which the regular-file check then
    // rejects.
    const Descriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) {
        // Only a missing file counts as absent; every other open failure throws.
        if (errno == ENOENT)
            return std::nullopt;
        throw MacSetupFailure(QStringLiteral("Cannot safely read ") + text(path) + '.');
    }
    struct stat status {};
    // Mode 0644 passes with 022, since no bit overlaps, but fails with 077, which leaves 044.
    const mode_t forbidden = privateOnly ? 077 : 022;
    // The checks use the open descriptor, not the path, so they describe the very file that is
    // read below.
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != owner ||
        status.st_nlink != 1 || (status.st_mode & forbidden) != 0 ||
        std::size_t(status.st_size) > limit) {
        throw MacSetupFailure(QStringLiteral("Unsafe file ownership, size or permissions: ") +
                              text(path));
    }
    std::string data;
    char buffer[chunkSize];
    for (;;) {
        const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            throw MacSetupFailure(QStringLiteral("File read failed."));
        if (count == 0)
            return data;
        data.append(buffer, std::size_t(count));
        // The size was checked before reading, but the file can grow meanwhile, so the limit is
        // applied again after each chunk.
        if (data.size() > limit)
            throw MacSetupFailure(QStringLiteral("File grew while reading."));
    }
}

// O_EXCL makes an existing path an error, so nothing is overwritten, and `fail` can unlink only
// after this call has created the file.
void create(const std::string& path, std::string_view data, mode_t mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        throw MacSetupFailure(QStringLiteral("Cannot safely create ") + text(path) + '.');
    const Descriptor file(fd);
    auto fail = [&](const char* message) {
        ::unlink(path.c_str());
        throw MacSetupFailure(QString::fromUtf8(message));
    };
    // The mode asked for, whatever the umask took away.
    if (::fchmod(fd, mode) != 0)
        fail("File write failed.");
    // A write may take fewer bytes than offered; the rest goes out in the next round.
    while (!data.empty()) {
        const ssize_t count = ::write(fd, data.data(), data.size());
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            fail("File write failed.");
        data.remove_prefix(std::size_t(count));
    }
    if (::fsync(fd) != 0)
        fail("File synchronization failed.");
}

}  // namespace zellori::MacSafeFile
