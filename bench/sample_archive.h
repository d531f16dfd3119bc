// Chats as a long use of the app leaves them, for the benchmarks of saving, loading and
// starting: user texts of 120 characters, assistant texts of 600, tool calls, and in every tenth
// chat a page with two 60 kB base64 images.
#pragma once

#include "Zellori/core/chats/archive.h"

namespace zellori {

// `chats` chats of `messages` messages each, the first selected: 1,000 of 100 make 55.8 MB.
Archive sampleArchive(int chats, int messages);

}  // namespace zellori
