// Writes conversations.json, and then its index, on a thread of its own, so that a save never
// waits for the disk: the UI thread hands over the newest chats, and a burst of saves during one
// write ends in one write of the last of them.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <QList>
#include <QObject>
#include <QString>
#include <QUuid>

#include "Zellori/core/chats/chat_thread.h"

namespace zellori {

// Replaces the index of conversations.json at `path` with `index`. The index only spares a start
// reading the whole file: one that fails to be written leaves the one before, which describes
// another version of the file and so goes unused.
void writeArchiveIndex(const std::string& path, std::string_view index) noexcept;

class ArchiveWriter : public QObject {
    Q_OBJECT

public:
    // What one save hands over. The lists are Qt's implicitly shared ones: handing them over
    // copies no chat, and the UI thread's next change copies only what it changes.
    struct Contents {
        QList<ChatThread> threads;
        // Per list position: the thread changed since the contents handed over before (positions
        // past the end changed too).
        std::vector<bool> changed;
        std::optional<QUuid> selection;
        QList<QUuid> runningThreadIds;
    };

    // Writes `path` and its index `indexPath` in `directory`, which it creates (0700) when
    // missing; the files get 0600.
    ArchiveWriter(QString directory, QString path, QString indexPath, QObject* parent = nullptr);
    // Writes what was handed over last, if that is not written yet, and ends the thread.
    ~ArchiveWriter() override;
    ArchiveWriter(const ArchiveWriter&) = delete;
    ArchiveWriter& operator=(const ArchiveWriter&) = delete;

    // Replaces whatever waits to be written; the thread starts with the first call.
    void write(Contents contents);
    // Returns once everything handed over is written or failed, with `written` emitted already.
    void flush();

signals:
    // On the thread that owns the writer, after the newest write ended: nothing when it
    // succeeded, else what went wrong; the file then is the one before.
    void written(const std::optional<QString>& error);

private:
    void run();
    std::optional<QString> writeFile(const Contents& contents);
    void report();

    const QString directory_;
    const std::string path_;
    const std::string indexPath_;

    std::mutex mutex_;
    std::condition_variable stateChanged_;
    std::optional<Contents> pending_;
    bool writing_ = false;
    bool stopping_ = false;
    // The outcome of the newest write, until it is reported.
    std::optional<std::optional<QString>> outcome_;
    bool reportPosted_ = false;
    std::thread thread_;

    // The writer thread's own: the encoded text of each thread and of its sidebar part, by list
    // position, and the file's bytes, whose memory stays for the next write (tens of megabytes,
    // which otherwise the system maps and unmaps on every write).
    std::vector<std::string> encodedThreads_;
    std::vector<std::string> encodedSidebarParts_;
    std::string file_;
};

}  // namespace zellori
