// The state machine behind remote access to this computer.
#include "Zellori/core/remote_access/access_controller.h"

#include <utility>

#include "Zellori/core/remote_access/access_failure.h"
#include "Zellori/core/remote_access/authorized_key.h"
#include "Zellori/core/remote_access/loopback_ssh.h"
#include "Zellori/core/remote_access/setup_failure.h"

namespace zellori {
namespace {

using nlohmann::json;

// Takes this computer through enrollment, owner approval, key installation, activation and
// relaying, and back out again when access is disabled. enable(), disable() and retry() turn back
// while busy and start coroutines under `work_`, the token that lasts as long as the controller;
// launch() starts the setup loop run() under `task_`, with the current `epoch_` as its ticket. A
// run whose ticket no longer matches leaves without changing anything. The stored enrollment ties
// the steps together across restarts: a key is saved there before its line is installed, and
// forgotten only after the line is removed.
QString enableFailedText() {
    return QStringLiteral("Access is off. Enable the SSH server for your user, then retry.");
}
QString connectingText() {
    return QStringLiteral("Connecting securely over public HTTPS…");
}
QString pendingText() {
    return QStringLiteral(
        "Waiting for owner approval on the owner's computer. Matching code expires after 10 "
        "minutes.");
}
QString connectedText() {
    return QStringLiteral("Connected over HTTPS. SSH access is owner-approved.");
}
QString offlineText() {
    return QStringLiteral("Offline — reconnecting without replaying commands.");
}
// The 30 seconds are the default setupRetryDelay of the configuration; a change to one needs a
// change to the other.
QString retryWaitText() {
    return QStringLiteral(
        "Not connected — retrying setup in 30 seconds. You can disable access below.");
}
QString disabledText() {
    return QStringLiteral("Access is off.");
}
QString revokingText() {
    return QStringLiteral("Local access is off; revoking the server grant…");
}
QString disableFailedText() {
    return QStringLiteral(
        "Local relay stopped. Retry to finish key removal and server revocation.");
}
QString revokedText() {
    return QStringLiteral("Access revoked.");
}

// The bodies of the device actions (built outside coroutines: GCC 12 cannot keep a brace list of
// string literals in a coroutine frame).
json enrollFields(const RemoteAccessLocalEnrollment& enrollment) {
    return {{"id", enrollment.identity.id},
            {"secret", enrollment.identity.secret},
            {"name", enrollment.name},
            {"user", enrollment.user},
            {"hostKey", enrollment.hostKey}};
}
// The version is that of the reply just received, so the request names the state it was decided
// on.
json activateFields(std::int64_t version, const std::string& hostKey) {
    return {{"expectedVersion", version}, {"hostKey", hostKey}};
}
json disableFields(std::int64_t version) {
    return {{"expectedVersion", version}};
}

}  // namespace

// The configuration is completed first, because the API and the relay are built from the filled-in
// origin. Members are initialized in the order of their declaration, so `relay_` has to stay
// declared after `api_` and `epoch_`.
RemoteAccessController::RemoteAccessController(RemoteAccessConfiguration configuration,
                                               QObject* parent)
    : QObject(parent),
      configuration_(configuration.completed()),
      api_(configuration_.origin, configuration_.keychain),
      relay_(configuration_.origin, configuration_.sshPort, configuration_.hostKeyPath, api_,
             epoch_) {
    connect(&relay_, &RemoteAccessRelay::connected, this, [this] {
        setStatus(connectedText());
        setError({});
    });
    // Only the two texts change: the run, its epoch and the enabled flag stay as they are, so
    // going offline does not end access.
    connect(&relay_, &RemoteAccessRelay::offline, this, [this](const QString& error) {
        setStatus(offlineText());
        setError(error);
    });
}

RemoteAccessController::~RemoteAccessController() {
    // Work still suspended wakes up cancelled and leaves without touching the controller.
    work_->cancel();
    // The setup loop has a token of its own, which cancelling `work_` does not reach.
    cancelTask();
}

// Works on whole code points, not on QChars: a character outside the basic plane takes two QChars,
// but counts once here and cannot be cut in half.
std::string RemoteAccessController::enrolledName(const QString& computerName) {
    QString name;
    int scalars = 0;
    for (char32_t scalar : computerName.toUcs4()) {
        const QChar::Category category = QChar::category(scalar);
        if (category == QChar::Other_Control || category == QChar::Other_Format)
            continue;
        // The count is compared before it is raised: the 100th kept character sees 99 and is
        // added, the 101st sees 100 and ends the loop. Skipped characters do not count.
        if (scalars++ == 100)
            break;
        name += QString::fromUcs4(&scalar, 1);
    }
    return name.isEmpty() ? std::string("Computer") : name.toStdString();
}

// --- Operations ---------------------------------------------------------------------------

void RemoteAccessController::resume() {
    // exchange() sets the flag and returns its old value, so later calls stop here, even when the
    // first one failed to load the enrollment.
    if (std::exchange(started_, true))
        return;
    // A QCoro task starts at once and goes on after its handle is dropped, so nothing waits for it
    // here. It holds the token as its own parameter and can still ask it when the controller is
    // gone.
    resumeTask(work_);
}

void RemoteAccessController::enable() {
    if (busy_ || enabled_)
        return;
    // Set before the coroutine starts and cleared at its end, so a second click in between does
    // nothing.
    setBusy(true);
    setError({});
    enableTask(work_);
}

// The run and the relay are stopped before anything is awaited, so relaying ends whatever the
// keychain or the host answers later.
void RemoteAccessController::disable() {
    if (busy_)
        return;
    setBusy(true);
    cancelTask();
    epoch_ = QUuid::createUuid();
    relay_.stop();
    // The stopped run no longer gets to clear its own code, so it is done here.
    setMatchingCode({});
    disableTask(work_);
}

// Busy is not set here, because retryTask() may go on through disable(), which would turn back if
// it were.
void RemoteAccessController::retry() {
    if (busy_)
        return;
    setError({});
    retryTask(work_);
}

// Unlike disable(), this leaves the stored enrollment as it is, so resume() can pick it up at the
// next start.
void RemoteAccessController::terminate() {
    cancelTask();
    epoch_ = QUuid::createUuid();
    relay_.stop();
}

void RemoteAccessController::launch(const RemoteAccessLocalEnrollment& enrollment) {
    cancelTask();
    relay_.stop();
    epoch_ = QUuid::createUuid();
    setEnabled(enrollment.enabled);
    task_ = Cancellation::create();
    // run() executes inside this call up to its first suspension, so the new epoch and token must
    // be in place before it. It takes the enrollment by value, since the caller's object may end
    // while the loop goes on.
    run(enrollment, epoch_, task_);
}

void RemoteAccessController::cancelTask() {
    if (task_)
        task_->cancel();
    // The run keeps its own copy of the token and still sees the cancellation after this one is
    // dropped.
    task_.reset();
}

std::string RemoteAccessController::currentHostKey() const {
    return RemoteAccessAuthorizedKey::hostKey(configuration_.hostKeyPath);
}

// --- Keychain -----------------------------------------------------------------------------

QCoro::Task<std::optional<RemoteAccessLocalEnrollment>> RemoteAccessController::loadEnrollment(
    CancellationToken task) {
    RemoteAccessLocalEnrollment::LoadResult loaded =
        co_await RemoteAccessLocalEnrollment::load(configuration_.keychain);
    // Asked right after the wait: the destructor may have cancelled the token meanwhile, and then
    // no member may be touched.
    if (task->isCancelled())
        throw CancellationFailure();
    // The result is either an error text or an optional enrollment; an empty optional is no
    // failure and goes back to the caller as it is.
    if (auto* failure = std::get_if<QString>(&loaded))
        throw RemoteAccessSetupFailure(*failure);
    co_return std::get<std::optional<RemoteAccessLocalEnrollment>>(std::move(loaded));
}

QCoro::Task<void> RemoteAccessController::save(const RemoteAccessLocalEnrollment& enrollment,
                                               CancellationToken task) {
    std::optional<RemoteAccessSetupFailure> failure =
        co_await enrollment.save(configuration_.keychain);
    // The keychain has answered by now, so the record may have been written although the caller
    // sees a cancellation.
    if (task->isCancelled())
        throw CancellationFailure();
    if (failure)
        throw *failure;
}

// Undoes the local side: first the line in authorized_keys, then the chat entry, last the record.
// If a step throws, the stored record still carries its enabled flag, key or pending revocation,
// so a later attempt comes back to this cleanup.
QCoro::Task<void> RemoteAccessController::cleanupLocal(RemoteAccessLocalEnrollment& enrollment,
                                                       CancellationToken task) {
    RemoteAccessAuthorizedKey::remove(enrollment.identity.id, configuration_.home.toStdString());
    std::optional<RemoteAccessSetupFailure> failure =
        co_await configuration_.keychain.removeChatIfOwned(
            QString::fromStdString(enrollment.identity.secret));
    if (task->isCancelled())
        throw CancellationFailure();
    if (failure)
        throw *failure;
    // The identity stays in the record. With these three unset the enrollment counts as finished,
    // which enableTask() demands before it makes a new one.
    enrollment.clientKey.reset();
    enrollment.enabled = false;
    enrollment.revocationPending = false;
    co_await save(enrollment, task);
    setEnabled(false);
    setMatchingCode({});
}

// --- Start-up, enable, disable, retry -------------------------------------------------------

QCoro::Task<void> RemoteAccessController::resumeTask(CancellationToken work) {
    std::optional<RemoteAccessLocalEnrollment> enrollment;
    try {
        enrollment = co_await loadEnrollment(work);
    } catch (...) {
        // After a cancellation the controller may be gone; `work` is a parameter and can still be
        // asked.
        if (!work->isCancelled())
            setError(failureDescription(std::current_exception()));
        co_return;
    }
    if (!enrollment)
        co_return;
    if (enrollment->enabled) {
        setEnabled(true);
        // Setup starts again from "enroll" whatever stage was reached before; run() learns the
        // stage from the host's reply.
        launch(*enrollment);
    } else if (enrollment->clientKey || enrollment->revocationPending.value_or(false)) {
        // A remaining key or a pending revocation means that an earlier disable did not finish, so
        // it is done again. A record with neither is left alone.
        disable();
    }
}

QCoro::Task<void> RemoteAccessController::retryTask(CancellationToken work) {
    std::optional<RemoteAccessLocalEnrollment> enrollment;
    try {
        enrollment = co_await loadEnrollment(work);
    } catch (...) {
        if (!work->isCancelled())
            setError(failureDescription(std::current_exception()));
        co_return;
    }
    // Having no enrollment at all also leads to disable(), whose task then finds nothing and
    // settles on "Access is off."
    if (enrollment && enrollment->enabled)
        launch(*enrollment);
    else
        disable();
}

QCoro::Task<void> RemoteAccessController::enableTask(CancellationToken work) {
    // Declared outside the try block so that the failure path can still cancel the connection.
    std::shared_ptr<RemoteAccessLoopbackSSH> probe;
    std::exception_ptr failure;
    try {
        std::optional<RemoteAccessLocalEnrollment> previous = co_await loadEnrollment(work);
        // A new identity would take the place of the record that still names the key to remove or
        // the grant to revoke.
        if (previous && (previous->enabled || previous->clientKey ||
                         previous->revocationPending.value_or(false)))
            throw RemoteAccessSetupFailure(QStringLiteral(
                "Finish disabling the previous enrollment before enabling a new one."));
        // run() compares the server's key with this one before it installs a client key or starts
        // the relay, and stops if they differ.
        const std::string hostKey = currentHostKey();
        probe = std::make_shared<RemoteAccessLoopbackSSH>(configuration_.sshPort);
        // Shows that the local SSH server accepts a connection before anything is enrolled. The
        // connection is only a test and is cancelled on success and on failure.
        co_await probe->connect(work);
        if (work->isCancelled())
            throw CancellationFailure();
        RemoteAccessLocalEnrollment enrollment;
        enrollment.identity = RemoteAccessIdentity::make();
        enrollment.hostKey = hostKey;
        enrollment.name = enrolledName(configuration_.computerName());
        enrollment.user = RemoteAccessLocalEnrollment::currentUser();
        enrollment.enabled = true;
        // Saved before launch() contacts the host, so the identity the host gets to know is one
        // that a restart finds again.
        co_await save(enrollment, work);
        setEnabled(true);
        launch(enrollment);
        probe->cancel();
    } catch (...) {
        failure = std::current_exception();
    }
    // Stands before the failure is handled: a cancelled token means the controller may be gone,
    // and the lines below use its members.
    if (work->isCancelled())
        co_return;
    if (failure) {
        if (probe)
            probe->cancel();
        setError(failureDescription(failure));
        setStatus(enableFailedText());
    }
    setBusy(false);
}

// Saves the intent first, then removes the key, asks the host to end the grant, and clears the
// record last. If the host cannot be reached, the pending revocation stays stored, and retry() or
// the next start's resume() takes it up again.
QCoro::Task<void> RemoteAccessController::disableTask(CancellationToken work) {
    std::exception_ptr failure;
    try {
        std::optional<RemoteAccessLocalEnrollment> enrollment = co_await loadEnrollment(work);
        if (!enrollment) {
            setEnabled(false);
            setStatus(disabledText());
            // This path returns from inside the try block, past the end of the function, so it has
            // to clear busy itself.
            setBusy(false);
            co_return;
        }
        enrollment->enabled = false;
        enrollment->revocationPending = true;
        co_await save(*enrollment, work);
        setEnabled(false);
        // Removed before the host is asked, so the key's line does not have to wait for an answer.
        RemoteAccessAuthorizedKey::remove(enrollment->identity.id,
                                          configuration_.home.toStdString());
        setStatus(revokingText());
        std::exception_ptr refused;
        try {
            // The status reply supplies the version that "disable" has to name, and shows whether
            // the grant has already ended and needs no request.
            RemoteAccessEnrollmentReply reply =
                co_await api_.device(*enrollment, "status", std::nullopt, work);
            if (!reply.grantEnded())
                co_await api_.device(*enrollment, "disable", disableFields(reply.version), work);
        } catch (...) {
            // Only kept here and judged below, because a catch block may not contain the co_await
            // that the cleanup needs.
            refused = std::current_exception();
        }
        // A host that has forgotten the device holds no grant of it: the revocation is done.
        if (refused && !RemoteAccessSetupAPI::deviceUnknown(refused))
            std::rethrow_exception(refused);
        co_await cleanupLocal(*enrollment, work);
        setStatus(disabledText());
        setError({});
    } catch (...) {
        failure = std::current_exception();
    }
    if (work->isCancelled())
        co_return;
    if (failure) {
        setError(failureDescription(failure));
        setStatus(disableFailedText());
    }
    setBusy(false);
}

// --- The target side's setup loop ------------------------------------------------------------

QCoro::Task<void> RemoteAccessController::run(RemoteAccessLocalEnrollment enrollment, QUuid ticket,
                                              CancellationToken task) {
    // Each pass starts over with "enroll" and follows the host's replies, usually pending,
    // approved, active and then the relay. A failure ends the pass and leads to the next one after
    // setupRetryDelay; a key accepted earlier stays in `enrollment`.
    for (;;) {
        std::exception_ptr failure;
        try {
            setStatus(connectingText());
            RemoteAccessEnrollmentReply reply =
                co_await api_.device(enrollment, "enroll", enrollFields(enrollment), task);
            for (;;) {
                // Asked again for each reply, since disable() or launch() may have come during the
                // request. The token goes before the epoch: `epoch_` is a member and may be read
                // only while the controller exists.
                if (task->isCancelled())
                    throw CancellationFailure();
                // A superseded run changes nothing, not even the code on screen.
                if (epoch_ != ticket)
                    co_return;
                // A reply without a code clears the one on screen.
                setMatchingCode(QString::fromStdString(reply.matchingCode.value_or("")));
                if (reply.status == "pending") {
                    setStatus(pendingText());
                    if (!co_await sleepUnlessCancelled(task, configuration_.pendingInterval))
                        throw CancellationFailure();
                    reply = co_await api_.device(enrollment, "status", std::nullopt, task);
                } else if (reply.status == "approved" && !reply.clientPublicKey) {
                    reply = co_await api_.device(enrollment, "status", std::nullopt, task);
                } else if (reply.status == "approved") {
                    // The host key sent with "enroll" is the one this approval belongs to; a
                    // server whose key has changed since is not covered by it.
                    if (currentHostKey() != enrollment.hostKey)
                        throw RemoteAccessSetupFailure(QStringLiteral(
                            "SSH host identity changed. Disable this request and enroll again."));
                    // Brought into one form first, so that the comparison with the saved key is
                    // between like texts.
                    const std::string offered =
                        RemoteAccessAuthorizedKey::canonical(*reply.clientPublicKey);
                    // The record keeps the key whose line may be installed: another one is
                    // never saved over it, nor let in beside it.
                    if (enrollment.clientKey && *enrollment.clientKey != offered)
                        throw RemoteAccessSetupFailure(QStringLiteral(
                            "The relay host sent another SSH key for this device; it was not "
                            "installed. Disable access and enroll again."));
                    enrollment.clientKey = offered;
                    // Saved before the install: if the app stops between the two, the record
                    // already names the key and a later disable knows that a line may have to go.
                    co_await save(enrollment, task);
                    RemoteAccessAuthorizedKey::install(enrollment.identity.id, offered,
                                                       configuration_.home.toStdString());
                    // Sent only once the line is in place. The next turn of the loop handles the
                    // reply.
                    reply = co_await api_.device(enrollment, "activate",
                                                 activateFields(reply.version, enrollment.hostKey),
                                                 task);
                } else if (reply.status == "active") {
                    // Without a saved key the record cannot tell which one was approved, and none
                    // is taken from this reply instead.
                    if (!enrollment.clientKey)
                        throw RemoteAccessSetupFailure(QStringLiteral(
                            "Local SSH key receipt is missing. Disable access and enroll again."));
                    if (currentHostKey() != enrollment.hostKey)
                        throw RemoteAccessSetupFailure(
                            QStringLiteral("SSH host identity changed; access stopped. Disable "
                                           "and enroll again."));
                    // After a restart the host may answer "active" at once, skipping the branch
                    // above, so the saved key is installed here too before the relay starts.
                    RemoteAccessAuthorizedKey::install(enrollment.identity.id,
                                                       *enrollment.clientKey,
                                                       configuration_.home.toStdString());
                    if (reply.allowChat) {
                        std::optional<RemoteAccessSetupFailure> saved =
                            co_await configuration_.keychain.save(
                                QByteArray::fromStdString(enrollment.identity.secret),
                                RemoteAccessDeviceKeychain::chatService, true);
                        if (task->isCancelled())
                            throw CancellationFailure();
                        if (saved)
                            throw *saved;
                    }
                    setMatchingCode({});
                    const RemoteAccessRelay::End end =
                        co_await relay_.run(enrollment, ticket, task);
                    // With another end the run just leaves, and the record and the status stay as
                    // they are.
                    if (end == RemoteAccessRelay::End::grantEnded) {
                        co_await cleanupLocal(enrollment, task);
                        setStatus(revokedText());
                    }
                    co_return;
                } else {
                    // Takes "expired" and whatever status is not handled above, even an unknown
                    // one: the local side is then undone, not kept on a guess.
                    co_await cleanupLocal(enrollment, task);
                    setStatus(reply.status == "expired"
                                  ? QStringLiteral("Request expired. Enable access to request a "
                                                   "new approval.")
                                  : revokedText());
                    co_return;
                }
            }
        } catch (...) {
            failure = std::current_exception();
        }
        // The order matters: `epoch_` is read only when the token is not cancelled, hence while
        // the controller still exists.
        if (isCancellation(failure) || task->isCancelled() || epoch_ != ticket)
            co_return;
        // The failure may have come out of the relay itself, which the next pass may start again.
        relay_.stop();
        setError(failureDescription(failure));
        setStatus(retryWaitText());
        if (!co_await sleepUnlessCancelled(task, configuration_.setupRetryDelay))
            co_return;
        // The pause is long enough for a disable() or a new launch() to have replaced this run.
        if (task->isCancelled() || epoch_ != ticket)
            co_return;
    }
}

// --- Observable state ---------------------------------------------------------------------------

void RemoteAccessController::setStatus(const QString& status) {
    // The signal goes out only on a change and after the member is set, so a slot reads the new
    // value and repeated "pending" replies stay silent.
    if (status_ != status) {
        status_ = status;
        emit statusChanged();
    }
}

void RemoteAccessController::setEnabled(bool enabled) {
    if (enabled_ != enabled) {
        enabled_ = enabled;
        emit enabledChanged();
    }
}

void RemoteAccessController::setMatchingCode(const QString& code) {
    if (matchingCode_ != code) {
        matchingCode_ = code;
        emit matchingCodeChanged();
    }
}

void RemoteAccessController::setError(const QString& error) {
    if (error_ != error) {
        error_ = error;
        emit errorChanged();
    }
}

// Going back to false lets enable(), disable() and retry() in again. The tasks do it last, so a
// slot finds the status and error already set.
void RemoteAccessController::setBusy(bool busy) {
    if (busy_ != busy) {
        busy_ = busy;
        emit busyChanged();
    }
}

}  // namespace zellori
