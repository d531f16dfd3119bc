// Many clients connecting to one of the host's listeners at the same moment, as a burst of turns
// or of SSH clients does, and whether each handshake went through at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/file_descriptor.h"

namespace zellori::host::testing {

struct ConnectionBurst {
    std::vector<FileDescriptor> connections;  // open until the burst goes
    std::size_t connected = 0;                // handshakes completed within the wait
    // Connections whose SYN had to be sent again: the listener's queue was full, so the client
    // waited a second or more (or was reset later).
    std::size_t resent = 0;
};

// Opens `count` connections to 127.0.0.1:`port` at once and waits (at most ten seconds, past the
// first SYN resends) for their handshakes; nothing is sent on them.
ConnectionBurst connectAtOnce(std::uint16_t port, std::size_t count);

}  // namespace zellori::host::testing
