// Writes conversations.json on a thread of its own.
#include "Zellori/core/chats/archive_writer.h"

#include <exception>
#include <system_error>

#include "Zellori/core/chats/archive.h"
#include "Zellori/core/engines/private_directory.h"
#include "common/atomic_file.h"

namespace zellori {

// Passes saves from the owner's thread to a worker through a single slot, pending_. The worker
// takes the slot, encodes the changed chats, replaces the file and then its index, and leaves an
// outcome that report() emits back on the owner's thread. mutex_ guards the slot, the flags and
// the outcome, while the encoded texts and the file buffer are touched by the worker alone and
// need no lock.
void writeArchiveIndex(const std::string& path, std::string_view index) noexcept {
    try {
        writeFileAtomically(path, index, 0600);
    } catch (const std::exception&) {
    }
}

ArchiveWriter::ArchiveWriter(QString directory, QString path, QString indexPath, QObject* parent)
    : QObject(parent),
      directory_(std::move(directory)),
      path_(path.toStdString()),
      indexPath_(indexPath.toStdString()) {}

ArchiveWriter::~ArchiveWriter() {
    if (!thread_.joinable())
        return;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stateChanged_.notify_all();
    thread_.join();
}

void ArchiveWriter::write(Contents contents) {
    {
        std::lock_guard lock(mutex_);
        // With marks {1,0,0} still waiting and {0,0,1} arriving, the merged marks are {1,0,1}.
        if (pending_) {
            // The contents not yet written changed chats that these did not; they must be
            // encoded all the same.
            std::vector<bool>& changed = contents.changed;
            const std::vector<bool>& skipped = pending_->changed;
            if (changed.size() < skipped.size())
                changed.resize(skipped.size(), false);
            for (size_t i = 0; i < skipped.size(); ++i)
                changed[i] = changed[i] || skipped[i];
        }
        pending_ = std::move(contents);
    }
    stateChanged_.notify_all();
    if (!thread_.joinable())
        thread_ = std::thread([this] { run(); });
}

void ArchiveWriter::flush() {
    {
        std::unique_lock lock(mutex_);
        // Both conditions are needed: the slot is already empty while its contents are being
        // written.
        stateChanged_.wait(lock, [this] { return !pending_ && !writing_; });
    }
    // Called directly, so the signal goes out before flush() returns; a report still queued then
    // finds no outcome and emits nothing.
    report();
}

void ArchiveWriter::run() {
    for (;;) {
        Contents contents;
        {
            std::unique_lock lock(mutex_);
            stateChanged_.wait(lock, [this] { return pending_ || stopping_; });
            // Tests the slot rather than stopping_, so contents handed over just before
            // destruction are still written before the thread ends.
            if (!pending_)
                return;
            contents = std::move(*pending_);
            pending_.reset();
            // Set under the same lock that empties the slot; otherwise flush() could see neither
            // and return too early.
            writing_ = true;
        }
        std::optional<QString> error = writeFile(contents);
        bool post = false;
        {
            std::lock_guard lock(mutex_);
            writing_ = false;
            outcome_ = std::move(error);
            post = !reportPosted_;
            reportPosted_ = true;
        }
        stateChanged_.notify_all();
        // Queued to the writer's own thread of events; dropped if the writer is gone by then.
        if (post)
            QMetaObject::invokeMethod(this, &ArchiveWriter::report, Qt::QueuedConnection);
    }
}

std::optional<QString> ArchiveWriter::writeFile(const Contents& contents) {
    // Where the list shrank or grew, positions past the old end have no text to keep.
    const size_t count = static_cast<size_t>(contents.threads.size());
    encodedThreads_.resize(count);
    encodedSidebarParts_.resize(count);
    for (size_t i = 0; i < count; ++i) {
        // This must come before any step that can fail: the marks arrive only once, so a failed
        // write still has to leave the kept texts up to date for the next one.
        if (i >= contents.changed.size() || contents.changed[i] || encodedThreads_[i].empty()) {
            const ChatThread& thread = contents.threads[static_cast<qsizetype>(i)];
            encodedThreads_[i] = encodeThread(thread);
            encodedSidebarParts_[i] = encodeThread(sidebarPart(thread));
        }
    }
    if (auto error = createPrivateDirectory(directory_))
        return error->description;
    std::vector<ByteRange> ranges;
    try {
        ranges =
            assembleArchive(encodedThreads_, contents.selection, contents.runningThreadIds, file_);
        writeFileAtomically(path_, file_, 0600);
    } catch (const std::exception& failure) {
        return QString::fromLocal8Bit(failure.what());
    }
    try {
        // The version is read after the replacement, so that the index describes the new file.
        writeArchiveIndex(indexPath_,
                          encodeArchiveIndex(fileVersion(path_), encodedSidebarParts_, ranges,
                                             contents.selection, contents.runningThreadIds));
    } catch (const std::system_error&) {
        // The file is gone again or cannot be looked at: no index then.
    }
    return std::nullopt;
}

void ArchiveWriter::report() {
    std::optional<std::optional<QString>> outcome;
    {
        std::lock_guard lock(mutex_);
        // Taken under the lock but emitted outside it, so a slot may call write() or flush()
        // without deadlock.
        outcome.swap(outcome_);
        reportPosted_ = false;
    }
    if (outcome)
        emit written(*outcome);
}

}  // namespace zellori
