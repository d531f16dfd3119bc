// What remote access takes from its surroundings: the relay host, the keyring account, the home
// folder of authorized_keys, the SSH server, the owner's signer and the pauses of the setup loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <QString>
#include <QUrl>

#include "Zellori/core/remote_access/authorized_key.h"
#include "Zellori/core/remote_access/device_keychain.h"
#include "Zellori/core/remote_access/loopback_ssh.h"
#include "Zellori/core/remote_access/setup_api.h"

namespace zellori {

// The defaults are the app's, except `signing`, which the app entry supplies.
struct RemoteAccessConfiguration {
    QUrl origin;  // empty: the chat-and-relay host of this build
    RemoteAccessDeviceKeychain keychain{QString()};
    QString home;  // empty: the user's home folder
    std::uint16_t sshPort = RemoteAccessLoopbackSSH::sshPort;
    std::string hostKeyPath = RemoteAccessAuthorizedKey::hostKeyPath;
    RemoteAccessOwnerSigning signing;
    // The computer's name as the user knows it; empty when the system has none.
    std::function<QString()> computerName;
    std::chrono::milliseconds pendingInterval{3'000};
    std::chrono::milliseconds setupRetryDelay{30'000};

    // This configuration with the empty origin, home and computer name filled in.
    RemoteAccessConfiguration completed() const;
};

}  // namespace zellori
