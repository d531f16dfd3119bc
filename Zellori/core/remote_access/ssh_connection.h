// One relayed SSH connection: the bytes of a channel at the relay host carried to and from a
// fresh connection to this computer's SSH server, one task per direction.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <QCoro/QCoroTask>

#include "Zellori/core/async/cancellation.h"
#include "Zellori/core/remote_access/access_http.h"

namespace zellori::RemoteAccessSSHConnection {

// Bridges `channel` until either direction ends: the host reports the remote side closed, the
// server ends its stream, a request or a local send or receive fails, or `cancellation`.
// Throws the failure of the direction that ended first; a direction that ended by itself, or
// by cancellation, returns normally. Never resends a byte.
QCoro::Task<void> run(std::string channel, std::shared_ptr<RemoteAccessHTTP> http,
                      std::uint16_t sshPort, CancellationToken cancellation);

}  // namespace zellori::RemoteAccessSSHConnection
