// The largest recording a voice message may be: the app sends nothing larger and the chat host
// accepts nothing larger. Free of Qt, so that zellori-host shares the number without the voice
// library.
#pragma once

#include <cstddef>

namespace zellori {

inline constexpr std::size_t maximumRecordingBytes = 26'214'400;

}  // namespace zellori
