// Where conversations.json lives and how it is read and replaced.
#include "Zellori/core/chats/archive_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QDir>
#include <QStandardPaths>

#include "common/file_descriptor.h"

namespace zellori {
namespace {

[[noreturn]] void fail(const char* step, const std::filesystem::path& path) {
    const int error = errno;
    throw std::system_error(error, std::generic_category(), step + (" " + path.string()));
}

// A whole file with decodeArchive's padding after it. The file is tens of megabytes, so it is
// read straight into a buffer of its size rather than into one that grows and is copied.
struct PaddedBytes {
    std::unique_ptr<char[]> data;
    size_t size = 0;
    size_t capacity = 0;
};

PaddedBytes readPadded(const std::filesystem::path& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        fail("open", path);
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0)
        fail("stat", path);
    PaddedBytes bytes;
    // One byte more than the size, so that the read that finds the end needs no larger buffer.
    bytes.capacity = static_cast<size_t>(std::max<off_t>(status.st_size, 0)) + 1;
    bytes.data.reset(new char[bytes.capacity + archiveDecodePadding]);
    for (;;) {
        if (bytes.size == bytes.capacity) {
            // The file grew since it was measured.
            std::unique_ptr<char[]> larger(new char[2 * bytes.capacity + archiveDecodePadding]);
            std::memcpy(larger.get(), bytes.data.get(), bytes.size);
            bytes.data = std::move(larger);
            bytes.capacity *= 2;
        }
        const ssize_t n =
            ::read(fd.get(), bytes.data.get() + bytes.size, bytes.capacity - bytes.size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fail("read", path);
        if (n == 0)
            break;
        bytes.size += static_cast<size_t>(n);
    }
    std::memset(bytes.data.get() + bytes.size, 0, archiveDecodePadding);
    return bytes;
}

}  // namespace

QString defaultDataDirectory() {
    const QByteArray fromEnvironment = qgetenv("ZELLORI_DATA_DIR");
    if (!fromEnvironment.isNull())
        return QString::fromLocal8Bit(fromEnvironment);
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/Zellori");
}

ArchiveFile::ArchiveFile(std::optional<QString> dataDirectory)
    : directory_(dataDirectory.value_or(defaultDataDirectory())),
      path_(QDir(directory_).filePath(QStringLiteral("conversations.json"))),
      writer_(std::make_unique<ArchiveWriter>(directory_, path_)) {}

ArchiveFile::LoadResult ArchiveFile::load() const {
    const std::filesystem::path file(path_.toStdString());
    std::error_code error;
    const auto status = std::filesystem::symlink_status(file, error);
    if (status.type() == std::filesystem::file_type::not_found)
        return Missing{};
    PaddedBytes bytes;
    try {
        bytes = readPadded(file);
    } catch (const std::system_error& failure) {
        return Unreadable{QString::fromLocal8Bit(failure.what())};
    }
    auto decoded = decodeArchive(std::string_view(bytes.data.get(), bytes.size),
                                 bytes.capacity - bytes.size + archiveDecodePadding);
    if (auto description = std::get_if<QString>(&decoded))
        return Unreadable{*description};
    return std::get<Archive>(std::move(decoded));
}

void ArchiveFile::save(const QList<ChatThread>& threads, const std::optional<QUuid>& selection,
                       const QList<QUuid>& runningThreadIds) {
    std::vector<bool> changed = std::move(changed_);
    changed_.assign(static_cast<size_t>(threads.size()), false);
    writer_->write({threads, std::move(changed), selection, runningThreadIds});
}

void ArchiveFile::threadChanged(qsizetype index) {
    if (index < 0)
        return;
    if (static_cast<size_t>(index) >= changed_.size())
        changed_.resize(static_cast<size_t>(index) + 1, false);
    changed_[static_cast<size_t>(index)] = true;
}

}  // namespace zellori
