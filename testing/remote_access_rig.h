// Everything remote access runs against, started for real on loopback: the OpenSSH server on a
// port of its own with a host key of its own, zellori-host as the relay host, the owner's key
// folder for the app's signer, and an ssh client that reaches this computer through the relay.
// Across machines, the host listens on an address of its own behind nginx terminating TLS.
// Shared by the end-to-end tests and the relay benchmark; needs root (the SSH server and the
// signer) and a Secret Service (the keychain items).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>

#include "Zellori/core/remote_access/access_controller.h"
#include "Zellori/core/remote_access/owner_approvals.h"
#include "testing/child_process.h"
#include "testing/temporary_directory.h"
#include "testing/tls_proxy.h"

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

// Where the rig's parts listen. By default all on 127.0.0.1, the app reaching the host over
// plain HTTP; the SSH server is always this computer's, on 127.0.0.1.
struct RemoteAccessRigPlaces {
    // The host's HTTP listener, and the relay's listener for SSH clients.
    std::string hostAddress = "127.0.0.1";
    std::string relayAddress = "127.0.0.1";
    // Where nginx terminates TLS in front of the host (the app's origin); empty for none.
    std::string tlsProxyAddress;
};

class RemoteAccessRig {
public:
    // Empty when the rig can run here, else why not.
    static std::string unavailableReason();

    // Starts the SSH server, the relay host and the TLS proxy if any; throws when one does not
    // come up.
    explicit RemoteAccessRig(RemoteAccessRigPlaces places = {});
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

    // Until `controller` shows `status`; false (with a test failure naming what it showed and
    // the rig's diagnostics) when it does not within `limit`.
    bool waitForStatus(RemoteAccessController& controller, const QString& status,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

    // Starts the relay host; once started, stops it and starts it again on the same ports with
    // an empty data folder, as a host that has lost every device, or with the folder it had.
    // Throws when it does not come up.
    enum class HostData { fresh, kept };
    void startHost(HostData data = HostData::fresh);
    // Kills the relay host with SIGKILL, as a crash or a power cut would, and reaps it.
    void killHost();

    // Adds an account to the host's data folder with `zellori-host user add`; its credential.
    std::string addUser(const std::string& name) const;
    // The prompts of the chat turns the host has run, in order. Its client script answers each
    // with the assistant text "heard: PROMPT".
    std::vector<std::string> turnsRun() const;

    // Until `target` is connected, with `owner` approving it; false with a reason in `problem`.
    bool pair(RemoteAccessController& target, RemoteAccessOwnerApprovals& owner,
              std::string& problem);

    // The app's origin of the host: https through the TLS proxy when there is one.
    const QUrl& origin() const { return origin_; }
    const TlsProxy* tlsProxy() const { return tlsProxy_.get(); }
    const std::filesystem::path& folder() const { return files_.path(); }
    const std::filesystem::path& home() const { return home_; }
    std::string diagnostics() const;

private:
    void startSSHServer();
    std::filesystem::path dataFolder() const;

    RemoteAccessRigPlaces places_;
    TemporaryDirectory files_;
    std::filesystem::path home_;
    std::string hostKeyFile_;
    std::string clientKeyFile_;
    int sshPort_ = 0;
    std::unique_ptr<ChildProcess> sshd_;
    std::unique_ptr<ChildProcess> host_;
    std::unique_ptr<TlsProxy> tlsProxy_;
    QUrl origin_;
    std::string hostPort_;
    std::string relayPort_;
    int hostStarts_ = 0;
};

}  // namespace zellori::testing
