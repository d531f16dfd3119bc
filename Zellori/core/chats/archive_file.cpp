// Where conversations.json lives and how it is read and replaced.
#include "Zellori/core/chats/archive_file.h"

#include <filesystem>
#include <system_error>

#include <QDir>
#include <QStandardPaths>

#include "Zellori/core/engines/private_directory.h"
#include "common/atomic_file.h"

namespace zellori {

QString defaultDataDirectory() {
    const QByteArray fromEnvironment = qgetenv("ZELLORI_DATA_DIR");
    if (!fromEnvironment.isNull())
        return QString::fromLocal8Bit(fromEnvironment);
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/Zellori");
}

ArchiveFile::ArchiveFile(std::optional<QString> dataDirectory)
    : directory_(dataDirectory.value_or(defaultDataDirectory())),
      path_(QDir(directory_).filePath(QStringLiteral("conversations.json"))) {}

ArchiveFile::LoadResult ArchiveFile::load() const {
    const std::filesystem::path file(path_.toStdString());
    std::error_code error;
    const auto status = std::filesystem::symlink_status(file, error);
    if (status.type() == std::filesystem::file_type::not_found)
        return Missing{};
    std::string bytes;
    try {
        bytes = readFile(file);
    } catch (const std::system_error& failure) {
        return Unreadable{QString::fromLocal8Bit(failure.what())};
    }
    auto decoded = decodeArchive(bytes);
    if (auto description = std::get_if<QString>(&decoded))
        return Unreadable{*description};
    return std::get<Archive>(std::move(decoded));
}

std::optional<QString> ArchiveFile::save(const QList<ChatThread>& threads,
                                         const std::optional<QUuid>& selection,
                                         const QList<QUuid>& runningThreadIds) {
    if (auto error = createPrivateDirectory(directory_))
        return error->description;
    encodedThreads_.resize(static_cast<size_t>(threads.size()));
    std::vector<const std::string*> encoded;
    encoded.reserve(encodedThreads_.size());
    try {
        for (size_t i = 0; i < encodedThreads_.size(); ++i) {
            if (!encodedThreads_[i])
                encodedThreads_[i] = encodeThread(threads[static_cast<qsizetype>(i)]);
            encoded.push_back(&*encodedThreads_[i]);
        }
        writeFileAtomically(path_.toStdString(),
                            assembleArchive(encoded, selection, runningThreadIds), 0600);
    } catch (const std::exception& failure) {
        return QString::fromLocal8Bit(failure.what());
    }
    return std::nullopt;
}

void ArchiveFile::threadChanged(qsizetype index) {
    if (index >= 0 && static_cast<size_t>(index) < encodedThreads_.size())
        encodedThreads_[static_cast<size_t>(index)].reset();
}

void ArchiveFile::allThreadsChanged() {
    encodedThreads_.clear();
}

}  // namespace zellori
