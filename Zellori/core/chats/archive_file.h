// Where conversations.json lives and how it is read and replaced. The encoded text of every
// thread is kept between saves, so a save re-encodes only the chats that changed since the last.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <QList>
#include <QString>
#include <QUuid>

#include "Zellori/core/chats/archive.h"

namespace zellori {

// ZELLORI_DATA_DIR when set, else the user's data directory plus "Zellori".
QString defaultDataDirectory();

class ArchiveFile {
public:
    struct Missing {};
    struct Unreadable {
        QString description;
    };
    using LoadResult = std::variant<Missing, Archive, Unreadable>;

    // `dataDirectory` defaults to defaultDataDirectory(). Nothing is created here.
    explicit ArchiveFile(std::optional<QString> dataDirectory = std::nullopt);

    const QString& directory() const { return directory_; }
    const QString& path() const { return path_; }

    LoadResult load() const;

    // Creates the directory (0700) when missing and replaces the file atomically (0600). On
    // failure the description of what went wrong, and the file on disk is the previous one.
    std::optional<QString> save(const QList<ChatThread>& threads,
                                const std::optional<QUuid>& selection,
                                const QList<QUuid>& runningThreadIds);

    // The thread at `index` of the list given to save has changed since the last save.
    void threadChanged(qsizetype index);
    // Every thread may have changed (for example, the list was replaced).
    void allThreadsChanged();

private:
    QString directory_;
    QString path_;
    // Encoded text per list position; nothing where the thread must be encoded again.
    std::vector<std::optional<std::string>> encodedThreads_;
};

}  // namespace zellori
