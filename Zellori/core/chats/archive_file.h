// Where conversations.json lives, how it is read, and what a save hands to the writer thread: the
// chats, and which of them changed, so that only those are encoded again.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include <QList>
#include <QString>
#include <QUuid>

#include "Zellori/core/chats/archive.h"
#include "Zellori/core/chats/archive_writer.h"

namespace zellori {

// ZELLORI_DATA_DIR when set, else the user's data directory plus "Zellori".
QString defaultDataDirectory();

class ArchiveFile {
public:
    struct Missing {};
    struct Unreadable {
        QString description;
    };
    // A large file: its outline at once, and the decoding of the whole file (which checks all of
    // it) for the caller to run, on another thread if it likes. A file outlined without a current
    // index gets one once the whole of it is found to read.
    struct Outlined {
        ArchiveOutline outline;
        std::function<std::variant<Archive, QString>()> decodeWhole;
    };
    using LoadResult = std::variant<Missing, Archive, Outlined, Unreadable>;

    // `dataDirectory` defaults to defaultDataDirectory(). Nothing is created here.
    explicit ArchiveFile(std::optional<QString> dataDirectory = std::nullopt);

    const QString& directory() const { return directory_; }
    const QString& path() const { return path_; }

    // Files of less than a mebibyte decode whole in a few milliseconds; larger ones are outlined,
    // from their index when it describes this version of the file.
    LoadResult load() const;

    // Hands the state to the writer, which creates the directory (0700) when missing and
    // replaces the file atomically (0600); its `written` signal tells how that went.
    void save(const QList<ChatThread>& threads, const std::optional<QUuid>& selection,
              const QList<QUuid>& runningThreadIds);
    ArchiveWriter& writer() { return *writer_; }

    // The thread at `index` of the list given to save has changed since the last save.
    void threadChanged(qsizetype index);

private:
    QString directory_;
    QString path_;
    QString indexPath_;
    // Per list position, since the last save; positions past the end are new.
    std::vector<bool> changed_;
    std::unique_ptr<ArchiveWriter> writer_;
};

}  // namespace zellori
