// Everything remote access runs against, started for real on loopback: the OpenSSH server on a
// port of its own with a host key of its own, zellori-host as the relay host, the owner's key
// folder for the app's signer, and an ssh client that reaches this computer through the relay.
// Shared by the end-to-end test and the relay benchmark; needs root (the SSH server and the
// signer) and a Secret Service (the keychain items).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>

#include "Zellori/core/remote_access/access_controller.h"
#include "Zellori/core/remote_access/owner_approvals.h"
#include "testing/child_process.h"
#include "testing/temporary_directory.h"

namespace zellori::testing {

struct Finished {
    int status = -1;
    QByteArray output;
    QByteArray error;
};

// Runs a program to its end without blocking the event loop.
Finished runProgram(const QString& program, const QStringList& arguments,
                    const QString& inputFile = {},
                    std::chrono::milliseconds limit = std::chrono::seconds(120));

// The chat credential of the owner's computer, which the relay host takes as its token: with it
// the owner lists the devices waiting for approval.
inline const QByteArray ownerChatCredential(64, '7');

class RemoteAccessRig {
public:
    // Empty when the rig can run here, else why not.
    static std::string unavailableReason();

    // Starts the SSH server and the relay host; throws when either does not come up.
    RemoteAccessRig();
    ~RemoteAccessRig();
    RemoteAccessRig(const RemoteAccessRig&) = delete;
    RemoteAccessRig& operator=(const RemoteAccessRig&) = delete;

    // Remote access's surroundings here: the relay host, the SSH server, the home folder of the
    // authorized_keys file, and the app's executable signing as root without the prompt.
    RemoteAccessConfiguration configuration(RemoteAccessDeviceKeychain keychain) const;

    // The forced shell of the device's key reads `input` as its script. Through the relay, or
    // straight to the SSH server (with the same key) for comparison.
    QStringList sshArguments(bool throughRelay) const;
    Finished ssh(const std::filesystem::path& input, bool throughRelay = true) const;

    // Starts the relay host; once started, stops it and starts it again on the same ports with
    // an empty data folder, as a host that has lost every device. Throws when it does not come up.
    void startHost();

    // Until `target` is connected, with `owner` approving it; false with a reason in `problem`.
    bool pair(RemoteAccessController& target, RemoteAccessOwnerApprovals& owner,
              std::string& problem);

    const QUrl& origin() const { return origin_; }
    const std::filesystem::path& folder() const { return files_.path(); }
    const std::filesystem::path& home() const { return home_; }
    std::string diagnostics() const;

private:
    void startSSHServer();

    TemporaryDirectory files_;
    std::filesystem::path home_;
    std::string hostKeyFile_;
    std::string clientKeyFile_;
    int sshPort_ = 0;
    std::unique_ptr<ChildProcess> sshd_;
    std::unique_ptr<ChildProcess> host_;
    QUrl origin_;
    std::string relayPort_;
    int hostStarts_ = 0;
};

}  // namespace zellori::testing
