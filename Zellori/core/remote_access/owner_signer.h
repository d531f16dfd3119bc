// The owner's approve and revoke decisions, signed with an Ed25519 key that only root can read:
// the app asks for the administrator prompt and runs itself again as root to sign one job.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

namespace zellori {

// One decision to sign, as the app hands it to the root process.
struct RemoteAccessOwnerJob {
    std::string id;      // the device: 32 lower-case hex characters
    std::string action;  // "approve" or "revoke"
    QByteArray body;     // the exact bytes that will be sent to the relay host

    // Throws RemoteAccessSetupFailure with the first rule the job breaks; a body that is not JSON
    // gives the parser's own description.
    void validate() const;

    // The six lines that are signed, joined by line feeds, without a final one.
    QByteArray message(const std::string& timestamp, const std::string& nonce) const;

    // {"action","body" (standard Base64),"id"} as compact JSON.
    std::string encoded() const;
    // Throws RemoteAccessSetupFailure with the parser's description when `json` is not such an
    // object.
    static RemoteAccessOwnerJob decode(const std::string& json);

    bool operator==(const RemoteAccessOwnerJob&) const = default;
};

namespace RemoteAccessOwnerSigner {

// "x-zellori-owner-time", "x-zellori-owner-nonce" and "x-zellori-owner-signature".
using Headers = std::map<std::string, std::string>;

inline constexpr const char* keyDirectory = "/var/lib/com.brannoc.zellori-owner";
inline constexpr const char* signArgument = "--mac-owner-sign";
// The administrator prompt, by its own path: a program of that name earlier in PATH is not it.
inline constexpr const char* prompt = "/usr/bin/pkexec";

// Root process: loads the owner key pair from `directory`, creating it the first time, and
// signs the job. Refuses to repair key files that do not belong together. Throws
// RemoteAccessSetupFailure.
Headers sign(const RemoteAccessOwnerJob& job, const std::string& directory = keyDirectory);

// The signing mode of the app's executable: `arguments` are the whole command line, the
// executable, signArgument, the job's action and device (so that the prompt shows them) and the
// encoded job, whose action and device must be the same. Prints the headers as JSON on standard
// output, or one line on standard error; the exit status.
int runCLI(const std::vector<std::string>& arguments);

// `executable` without links, when it and every folder above it belong to root and nobody else
// can write them: what runs as root must not be a file another user can replace. Throws
// RemoteAccessSetupFailure naming the first path that fails.
QString rootOnlyExecutable(const QString& executable);

// App process: `request` with this app's own executable.
QCoro::Task<Headers> request(RemoteAccessOwnerJob job);
// The job signed by `executable` run as root through the administrator prompt; refuses before
// asking when the executable is not root's alone (rootOnlyExecutable). Throws
// RemoteAccessSetupFailure.
QCoro::Task<Headers> request(RemoteAccessOwnerJob job, QString executable);
// Runs `launcher` (the administrator prompt, or nothing) with `executable` in its signing mode
// for the job, without blocking the event loop and without looking at where the executable
// lives: `request` does that. Throws RemoteAccessSetupFailure.
QCoro::Task<Headers> launch(RemoteAccessOwnerJob job, QString executable, QStringList launcher);

}  // namespace RemoteAccessOwnerSigner

}  // namespace zellori
