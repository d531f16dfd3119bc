// Where conversations.json lives and how it is read and replaced.
#include "Zellori/core/chats/archive_file.h"

#include <filesystem>
#include <optional>
#include <system_error>

#include <QDir>
#include <QStandardPaths>

#include "common/atomic_file.h"
#include "common/mapped_file.h"

namespace zellori {
namespace {

// Loading takes one of two routes by file size. A file below this limit of 1,048,576 bytes is
// decoded before load returns; a larger one yields an outline, from its index if that fits or else
// from its own text, plus a function that decodes the rest later. For saving, threadChanged
// collects flags by list position, and save passes them on with the chats and starts a new set.
constexpr size_t outlinedSize = size_t{1} << 20;

}  // namespace

QString defaultDataDirectory() {
    const QByteArray fromEnvironment = qgetenv("ZELLORI_DATA_DIR");
    // Null means unset, so a variable that is set but empty still counts.
    if (!fromEnvironment.isNull())
        return QString::fromLocal8Bit(fromEnvironment);
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/Zellori");
}

// The members are initialised in the order they are declared, and both paths and the writer are
// built from directory_, so it has to stay declared first.
ArchiveFile::ArchiveFile(std::optional<QString> dataDirectory)
    : directory_(dataDirectory.value_or(defaultDataDirectory())),
      path_(QDir(directory_).filePath(QStringLiteral("conversations.json"))),
      indexPath_(QDir(directory_).filePath(QStringLiteral("conversations.index.json"))),
      writer_(std::make_unique<ArchiveWriter>(directory_, path_, indexPath_)) {}

ArchiveFile::LoadResult ArchiveFile::load() const {
    const std::filesystem::path file(path_.toStdString());
    std::error_code error;
    const auto status = std::filesystem::symlink_status(file, error);
    // Only a name that does not exist counts as missing. A dangling symbolic link, or a status
    // that cannot be read, goes on to the mapping instead.
    if (status.type() == std::filesystem::file_type::not_found)
        return Missing{};
    std::shared_ptr<const MappedFile> mapped;
    try {
        // Mapped with the decoder's padding after it, so that the decoder need not copy it.
        mapped = std::make_shared<const MappedFile>(file, archiveDecodePadding);
    } catch (const std::system_error& failure) {
        return Unreadable{QString::fromLocal8Bit(failure.what())};
    }
    // Captures the shared pointer, not `this`, so the mapping outlives load for as long as a copy
    // of the function exists.
    auto decodeWhole = [mapped] {
        mapped->populate();
        return decodeArchive(mapped->bytes(), archiveDecodePadding);
    };
    if (mapped->bytes().size() >= outlinedSize) {
        std::string index;
        try {
            index = readFile(indexPath_.toStdString());
        } catch (const std::system_error&) {
            // None yet, or unreadable: the file itself is outlined.
        }
        if (auto outline =
                outlineFromIndex(index, mapped->bytes(), archiveDecodePadding, mapped->version()))
            return Outlined{*std::move(outline), std::move(decodeWhole)};
        // Without a current index the outline passes over all of the file.
        mapped->populate();
        if (auto outline = outlineArchive(mapped->bytes(), archiveDecodePadding)) {
            // The outline is copied here because the return below moves the original out.
            auto decodeAndIndex = [decodeWhole, mapped, outline = *outline,
                                   indexPath = indexPath_.toStdString()] {
                std::variant<Archive, QString> decoded = decodeWhole();
                if (std::holds_alternative<Archive>(decoded))
                    writeArchiveIndex(indexPath, encodeArchiveIndex(mapped->version(), outline));
                return decoded;
            };
            return Outlined{*std::move(outline), std::move(decodeAndIndex)};
        }
    }
    auto decoded = decodeWhole();
    if (auto description = std::get_if<QString>(&decoded))
        return Unreadable{*description};
    return std::get<Archive>(std::move(decoded));
}

void ArchiveFile::save(const QList<ChatThread>& threads, const std::optional<QUuid>& selection,
                       const QList<QUuid>& runningThreadIds) {
    // Flags are taken before the reset, which leaves one false per chat handed over. After a save
    // of three chats, threadChanged(3) grows the list to false, false, false, true.
    std::vector<bool> changed = std::move(changed_);
    changed_.assign(static_cast<size_t>(threads.size()), false);
    writer_->write({threads, std::move(changed), selection, runningThreadIds});
}

void ArchiveFile::threadChanged(qsizetype index) {
    // Must come before the casts: -1 as size_t would be a huge position.
    if (index < 0)
        return;
    if (static_cast<size_t>(index) >= changed_.size())
        changed_.resize(static_cast<size_t>(index) + 1, false);
    changed_[static_cast<size_t>(index)] = true;
}

}  // namespace zellori
