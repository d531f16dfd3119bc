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

// The whole file from threads encoded by encodeThread, in list order, into `out` (whose memory
// is kept for the next file). Keeping the encoded threads lets a save re-encode only the chats
// that changed.
void assembleArchive(const std::vector<std::string>& encodedThreads,
                     const std::optional<QUuid>& selection, const QList<QUuid>& runningThreadIds,
                     std::string& out);

std::string encodeArchive(const Archive& archive);

// The bytes decodeArchive may read past the end of the text it decodes. A caller that leaves at
// least that many readable bytes after the text spares a copy of the whole file.
inline constexpr size_t archiveDecodePadding = 64;

// Reads a whole file. Any unknown value, missing required key, wrong type or other version fails
// the whole file, with a description for the user. `readableAfter`: how many bytes after `bytes`
// may be read (their values do not matter).
std::variant<Archive, QString> decodeArchive(std::string_view bytes, size_t readableAfter = 0);

}  // namespace zellori
