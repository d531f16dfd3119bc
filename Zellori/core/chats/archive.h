// The saved form of every chat, conversations.json: one compact JSON object with the version,
// the threads, the selection and the chats that were running when it was written.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <QList>
#include <QString>
#include <QUuid>

#include "Zellori/core/chats/chat_thread.h"
#include "common/file_version.h"

namespace zellori {

struct Archive {
    static constexpr int currentVersion = 1;

    QList<ChatThread> threads;
    std::optional<QUuid> selection;
    // Absent in files that never listed them; written always.
    std::optional<QList<QUuid>> runningThreadIds;

    bool operator==(const Archive&) const = default;
};

// 36 hexadecimal digits and hyphens, upper case, as the archive writes identifiers.
QString uppercaseUUID(const QUuid& id);

// One thread as the compact JSON object the archive holds, its keys in byte order.
std::string encodeThread(const ChatThread& thread);

// Where a text lies in a file: the bytes from `begin` up to `end`.
struct ByteRange {
    size_t begin = 0;
    size_t end = 0;

    bool operator==(const ByteRange&) const = default;
};

// The whole file from threads encoded by encodeThread, in list order, into `out` (whose memory
// is kept for the next file); returns where each thread's text lies in it. Keeping the encoded
// threads lets a save re-encode only the chats that changed.
std::vector<ByteRange> assembleArchive(const std::vector<std::string>& encodedThreads,
                                       const std::optional<QUuid>& selection,
                                       const QList<QUuid>& runningThreadIds, std::string& out);

std::string encodeArchive(const Archive& archive);

// The bytes decodeArchive may read past the end of the text it decodes. A caller that leaves at
// least that many readable bytes after the text spares a copy of the whole file.
inline constexpr size_t archiveDecodePadding = 64;

// What the first screen needs of a file, read without decoding every message: each chat's
// sidebarPart (below), except the chats `whole` marks, which are decoded entirely: the selected
// one (the first chat when no selection names one) and those listed as running.
struct ArchiveOutline {
    QList<ChatThread> threads;
    // Where each chat's text lies in the file.
    std::vector<ByteRange> ranges;
    std::vector<bool> whole;
    std::optional<QUuid> selection;
    std::optional<QList<QUuid>> runningThreadIds;
};

// The outline of a file whose every value it reads is as decodeArchive wants it; nullopt for
// anything else, which decodeArchive then describes. decodeArchive alone checks the rest of the
// chats. Needs at least archiveDecodePadding readable bytes after `bytes`.
std::optional<ArchiveOutline> outlineArchive(std::string_view bytes, size_t readableAfter);

// The chat as an outline holds it when it is not whole: its id, title and engine, with its newest
// user or assistant message as its only message (none without one), that message's text cut
// after its first line break and to at most 200 characters: all the sidebar shows of it.
ChatThread sidebarPart(const ChatThread& thread);

// The index kept beside a file, conversations.index.json: what its outline needs of each chat,
// as encodeThread wrote its sidebarPart, where each chat lies in the file (from
// assembleArchive), the selection and the running chats, and the version of the file it
// describes. With it a start reads the index and the whole chats' texts, and not the file.
std::string encodeArchiveIndex(const FileVersion& archive,
                               const std::vector<std::string>& encodedSidebarParts,
                               const std::vector<ByteRange>& ranges,
                               const std::optional<QUuid>& selection,
                               const QList<QUuid>& runningThreadIds);

// The index of the file at `version` from its outline, for a file the outline was read from.
std::string encodeArchiveIndex(const FileVersion& archive, const ArchiveOutline& outline);

// The outline of `bytes`, the file at `version`, from its index; nullopt when the index describes
// another version of the file, or when it or a whole chat's text does not read or names another
// chat. Needs at least archiveDecodePadding readable bytes after `bytes`.
std::optional<ArchiveOutline> outlineFromIndex(std::string_view index, std::string_view bytes,
                                               size_t readableAfter, const FileVersion& version);

// Reads a whole file. Any unknown value, missing required key, wrong type or other version fails
// the whole file, with a description for the user. `readableAfter`: how many bytes after `bytes`
// may be read (their values do not matter).
std::variant<Archive, QString> decodeArchive(std::string_view bytes, size_t readableAfter = 0);

}  // namespace zellori
