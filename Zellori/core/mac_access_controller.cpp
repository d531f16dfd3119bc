// The state machine behind remote access to this computer.
#include "Zellori/core/mac_access_controller.h"

#include <algorithm>

#include <QDir>
#include <QFile>
#include <QSysInfo>
#include <QVariantMap>

#include "Zellori/core/chat_authentication.h"
#include "Zellori/core/mac_access_error.h"
#include "Zellori/core/mac_access_failure.h"
#include "Zellori/core/mac_setup_failure.h"
#include "Zellori/core/mac_ssh_connection.h"

namespace zellori {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A poll that would open a ninth simultaneous bridge makes relayLoop raise an error, which closes
// the live bridges and goes through the reconnect path.
constexpr std::size_t maximumBridges = 8;
// Repeated failures wait 1, 2, 4, 8, 16 and then 30 seconds, since doubling 16 gives 32 and the
// longer limit caps it. A handled poll sets the wait back to this value.
constexpr auto firstReconnectDelay = 1s;
constexpr auto longestReconnectDelay = 30s;

QString enableFailedText() {
    return QStringLiteral("Access is off. Enable Remote Login for your user, then retry.");
}
QString connectingText() {
    return QStringLiteral("Connecting securely over public HTTPS…");
}
QString pendingText() {
    return QStringLiteral(
        "Waiting for owner approval on the Mac mini. Matching code expires after 10 minutes.");
}
QString connectedText() {
    return QStringLiteral("Connected over HTTPS. SSH access is owner-approved.");
}
QString offlineText() {
    return QStringLiteral("Offline — reconnecting without replaying commands.");
}
QString retryWaitText() {
    // The number of seconds is fixed text, while run() waits for configuration_.setupRetryDelay,
    // so a change to one calls for a change to the other.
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
// Serves both sides: the target's status once its grant has ended, and the owner's message after a
// successful revoke.
QString revokedText() {
    return QStringLiteral("Access revoked.");
}

// The computer's "pretty" name when the system has one, else its host name.
QString systemComputerName() {
    QFile file(QStringLiteral("/etc/machine-info"));
    if (file.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : file.readAll().split('\n')) {
            if (!line.startsWith("PRETTY_HOSTNAME="))
                continue;
            // The prefix is 16 characters long. One matching pair of quotes is then stripped, so
            // PRETTY_HOSTNAME="Den Mac" yields Den Mac. The length test keeps a lone quote from
            // being taken as both ends of a pair.
            QString value = QString::fromUtf8(line.mid(16)).trimmed();
            if (value.size() >= 2 && value.front() == value.back() &&
                (value.front() == QLatin1Char('"') || value.front() == QLatin1Char('\'')))
                value = value.mid(1, value.size() - 2);
            // An empty value does not end the search; if no later line supplies one, the host name
            // is used.
            if (!value.isEmpty())
                return value;
        }
    }
    return QSysInfo::machineHostName();
}

// The bodies of the device actions (built outside coroutines: GCC 12 cannot keep a brace list of
// string literals in a coroutine frame).
json enrollFields(const MacLocalEnrollment& enrollment) {
    return {{"id", enrollment.identity.id},
            {"secret", enrollment.identity.secret},
            {"name", enrollment.name},
            {"user", enrollment.user},
            {"hostKey", enrollment.hostKey}};
}
// The version comes from the reply that showed the approval, so the request names the exact state
// it means to activate.
json activateFields(std::int64_t version, const std::string& hostKey) {
    return {{"expectedVersion", version}, {"hostKey", hostKey}};
}
json disableFields(std::int64_t version) {
    // nlohmann::json turns a list of string-first pairs into an object, so version 7 becomes
    // {"expectedVersion": 7}.
    return {{"expectedVersion", version}};
}

// With either status there is no grant left to disable: disableTask skips its server request, and
// relayLoop cleans up instead of reconnecting.
bool isOver(const std::string& status) {
    return status == "revoked" || status == "expired";
}

}  // namespace

// Building api_ reads configuration_, so configuration_ has to be declared before api_ in the
// class. The default origin is therefore chosen here as well as in the body.
MacAccessController::MacAccessController(MacAccessConfiguration configuration, QObject* parent)
    : QObject(parent),
      configuration_(std::move(configuration)),
      api_(configuration_.origin.isEmpty() ? ChatAuthentication::defaultOrigin()
                                           : configuration_.origin,
           configuration_.keychain) {
    // The default is also written back because relayLoop hands configuration_.origin straight to
    // each MacAccessHTTP.
    if (configuration_.origin.isEmpty())
        configuration_.origin = ChatAuthentication::defaultOrigin();
    if (configuration_.home.isEmpty())
        configuration_.home = QDir::homePath();
    // An empty signing callback gets no default; ownerActionTask reports it as an error when an
    // action is tried.
    if (!configuration_.computerName)
        configuration_.computerName = &systemComputerName;
}

MacAccessController::~MacAccessController() {
    // Work still suspended wakes up cancelled and leaves without touching the controller.
    work_->cancel();
    // The setup loop and the bridges have tokens of their own, so cancelling work_ does not reach
    // them.
    cancelTask();
    stopRelay();
}

MacAccessController& MacAccessController::shared(MacAccessConfiguration configuration) {
    // The first call's configuration is the one used; later arguments are ignored. The instance is
    // never deleted, so its destructor does not run at exit and terminate() is the way to stop it.
    static MacAccessController* instance = new MacAccessController(std::move(configuration));
    return *instance;
}

// Cuts the name to 100 code points after dropping control and format characters, and falls back to
// "Mac" when nothing is left. Working on UCS-4 keeps a surrogate pair from being split.
std::string MacAccessController::enrolledName(const QString& computerName) {
    QString name;
    int scalars = 0;
    for (char32_t scalar : computerName.toUcs4()) {
        const QChar::Category category = QChar::category(scalar);
        if (category == QChar::Other_Control || category == QChar::Other_Format)
            continue;
        // Dropped characters are skipped before this count. The post-increment lets the values 0
        // to 99 through, so the 101st kept character ends the loop.
        if (scalars++ == 100)
            break;
        name += QString::fromUcs4(&scalar, 1);
    }
    return name.isEmpty() ? std::string("Mac") : name.toStdString();
}

QVariantList MacAccessController::deviceList() const {
    QVariantList list;
    for (const MacOwnerDevice& device : devices_) {
        list.append(QVariantMap{{QStringLiteral("id"), QString::fromStdString(device.id)},
                                {QStringLiteral("name"), QString::fromStdString(device.name)},
                                {QStringLiteral("user"), QString::fromStdString(device.user)},
                                {QStringLiteral("version"), qint64(device.version)},
                                {QStringLiteral("status"), QString::fromStdString(device.status)},
                                {QStringLiteral("hostKeyFingerprint"),
                                 QString::fromStdString(device.hostKeyFingerprint)}});
    }
    return list;
}

// --- Operations ---------------------------------------------------------------------------

void MacAccessController::resume() {
    // The flag stays set even if loading fails, so a second resume() does nothing; retry() is what
    // reads the stored enrollment again.
    if (std::exchange(started_, true))
        return;
    // The returned task is dropped here and in the operations below. QCoro coroutines start at
    // once and go on detached, so the token passed in is what stops them.
    resumeTask(work_);
}

void MacAccessController::enable() {
    if (busy_ || enabled_)
        return;
    // Set before the coroutine starts, so a second enable() or disable() arriving while it is
    // suspended is turned away.
    setBusy(true);
    setError({});
    enableTask(work_);
}

void MacAccessController::disable() {
    if (busy_)
        return;
    setBusy(true);
    // Local access ends before disableTask touches the keychain or the server, so a failure in
    // either cannot keep the relay running.
    cancelTask();
    // A run that wakes up holding the old ticket sees the mismatch and leaves without changing
    // state.
    epoch_ = QUuid::createUuid();
    stopRelay();
    setMatchingCode({});
    disableTask(work_);
}

void MacAccessController::retry() {
    if (busy_)
        return;
    setError({});
    // busy_ is left clear on purpose of order: retryTask may call disable(), which returns at once
    // when busy_ is set.
    retryTask(work_);
}

void MacAccessController::refreshOwner() {
    if (ownerBusy_)
        return;
    setOwnerBusy(true);
    refreshOwnerTask(work_);
}

void MacAccessController::ownerAction(const QString& deviceId, const QString& action,
                                      const QString& code, bool allowChat) {
    if (ownerBusy_)
        return;
    // The id is looked up in the list from the last successful refresh. An unknown id or any
    // action besides approve and revoke is ignored, before ownerBusy_ is set.
    auto device = std::find_if(devices_.begin(), devices_.end(), [&](const MacOwnerDevice& d) {
        return d.id == deviceId.toStdString();
    });
    if (device == devices_.end() ||
        (action != QLatin1String("approve") && action != QLatin1String("revoke")))
        return;
    setOwnerBusy(true);
    // The device is copied into the coroutine because devices_ is replaced before that task ends.
    ownerActionTask(*device, action.toStdString(), code.toStdString(), allowChat, work_);
}

// Stops the local work without changing the stored enrollment, so an enabled one is launched again
// by resume() at the next start.
void MacAccessController::terminate() {
    cancelTask();
    epoch_ = QUuid::createUuid();
    stopRelay();
}

// Replaces whatever run is active. The old token, relay and epoch must be retired before run() is
// called, because it starts immediately and compares its ticket with epoch_.
void MacAccessController::launch(const MacLocalEnrollment& enrollment) {
    cancelTask();
    stopRelay();
    epoch_ = QUuid::createUuid();
    setEnabled(enrollment.enabled);
    task_ = Cancellation::create();
    run(enrollment, epoch_, task_);
}

void MacAccessController::stopRelay() {
    // bridge() removes its own entry only while its token is uncancelled, so cancelling here does
    // not change the map under this loop.
    for (auto& [channel, bridge] : channels_)
        bridge->cancel();
    // bridgedChannels_ is kept, so a channel that was already bridged is not bridged a second time
    // after a reconnect while the server still lists it.
    channels_.clear();
    if (relay_)
        relay_->invalidate();
    relay_.reset();
}

void MacAccessController::cancelTask() {
    if (task_)
        task_->cancel();
    task_.reset();
}

std::string MacAccessController::currentHostKey() const {
    // Asked for anew at each call instead of being cached, so the comparisons in run() and
    // relayLoop can notice a key that changed since enrollment.
    return MacAuthorizedKey::hostKey(configuration_.hostKeyPath);
}

// --- Keychain -----------------------------------------------------------------------------

QCoro::Task<std::optional<MacLocalEnrollment>> MacAccessController::loadEnrollment(Task task) {
    MacLocalEnrollment::LoadResult loaded =
        co_await MacLocalEnrollment::load(configuration_.keychain);
    // The token is checked first after the wait, because the controller may have been destroyed
    // meanwhile. The token itself is kept alive by the coroutine's parameter.
    if (task->isCancelled())
        throw CancellationFailure();
    if (auto* failure = std::get_if<QString>(&loaded))
        throw MacSetupFailure(*failure);
    // An empty optional means that nothing is stored, which is not an error; the callers handle it
    // separately.
    co_return std::get<std::optional<MacLocalEnrollment>>(std::move(loaded));
}

QCoro::Task<void> MacAccessController::save(const MacLocalEnrollment& enrollment, Task task) {
    // The enrollment is taken by reference, so the caller has to await this task while its own
    // copy is alive. A returned failure is turned into an exception to give callers a single error
    // path.
    std::optional<MacSetupFailure> failure = co_await enrollment.save(configuration_.keychain);
    if (task->isCancelled())
        throw CancellationFailure();
    if (failure)
        throw *failure;
}

// Withdraws the SSH key and the chat credential first and clears the record last. If an earlier
// step throws, the stored record still holds what another attempt needs.
QCoro::Task<void> MacAccessController::cleanupLocal(MacLocalEnrollment& enrollment, Task task) {
    if (enrollment.clientKey)
        MacAuthorizedKey::update(enrollment.identity.id, *enrollment.clientKey, false,
                                 configuration_.home.toStdString());
    std::optional<MacSetupFailure> failure = co_await configuration_.keychain.removeChatIfOwned(
        QString::fromStdString(enrollment.identity.secret));
    if (task->isCancelled())
        throw CancellationFailure();
    if (failure)
        throw *failure;
    // With all three cleared and saved, resumeTask finds nothing to finish and enableTask accepts
    // a new enrollment.
    enrollment.clientKey.reset();
    enrollment.enabled = false;
    enrollment.revocationPending = false;
    co_await save(enrollment, task);
    setEnabled(false);
    setMatchingCode({});
}

// --- Start-up, enable, disable, retry -------------------------------------------------------

QCoro::Task<void> MacAccessController::resumeTask(Task work) {
    std::optional<MacLocalEnrollment> enrollment;
    try {
        enrollment = co_await loadEnrollment(work);
    } catch (...) {
        // After cancellation the controller may be gone, so members are touched only once the
        // token has been found live.
        if (!work->isCancelled())
            setError(failureDescription(std::current_exception()));
        co_return;
    }
    if (!enrollment)
        co_return;
    if (enrollment->enabled) {
        setEnabled(true);
        launch(*enrollment);
    } else if (enrollment->clientKey || enrollment->revocationPending.value_or(false)) {
        // A disabled record with a key or a pending revocation is a disable that did not finish,
        // for example because the program stopped before the server replied. It is run again from
        // the beginning.
        disable();
    }
}

QCoro::Task<void> MacAccessController::retryTask(Task work) {
    std::optional<MacLocalEnrollment> enrollment;
    try {
        enrollment = co_await loadEnrollment(work);
    } catch (...) {
        if (!work->isCancelled())
            setError(failureDescription(std::current_exception()));
        co_return;
    }
    // Everything but an enabled record goes to disable(), including no record at all, which simply
    // ends in the "off" status.
    if (enrollment && enrollment->enabled)
        launch(*enrollment);
    else
        disable();
}

QCoro::Task<void> MacAccessController::enableTask(Task work) {
    // Declared outside the try block so that the failure path can still cancel the probe.
    std::shared_ptr<MacLoopbackSSH> probe;
    std::exception_ptr failure;
    try {
        std::optional<MacLocalEnrollment> previous = co_await loadEnrollment(work);
        // The old record holds the identity and key needed to withdraw the earlier grant, so it
        // must be cleaned up before a new identity is made.
        if (previous && (previous->enabled || previous->clientKey ||
                         previous->revocationPending.value_or(false)))
            throw MacSetupFailure(QStringLiteral(
                "Finish disabling the previous enrollment before enabling a new one."));
        const std::string hostKey = currentHostKey();
        probe = std::make_shared<MacLoopbackSSH>(configuration_.sshPort);
        // Nothing has been saved yet, so an unreachable local SSH service leaves no enrollment
        // behind.
        co_await probe->connect(work);
        if (work->isCancelled())
            throw CancellationFailure();
        MacLocalEnrollment enrollment;
        enrollment.identity = MacAccessIdentity::make();
        enrollment.hostKey = hostKey;
        enrollment.name = enrolledName(configuration_.computerName());
        enrollment.user = MacLocalEnrollment::currentUser();
        enrollment.enabled = true;
        // Saved before launch() sends the identity to the server, so a restart can continue or
        // revoke that same request.
        co_await save(enrollment, work);
        setEnabled(true);
        launch(enrollment);
        probe->cancel();
    } catch (...) {
        failure = std::current_exception();
    }
    // This comes before any member access, since cancellation can mean the controller is gone;
    // busy_ is then left as it is.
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

QCoro::Task<void> MacAccessController::disableTask(Task work) {
    std::exception_ptr failure;
    try {
        std::optional<MacLocalEnrollment> enrollment = co_await loadEnrollment(work);
        // This branch returns ahead of the shared ending, so it clears busy_ itself.
        if (!enrollment) {
            setEnabled(false);
            setStatus(disabledText());
            setBusy(false);
            co_return;
        }
        // The pending flag is saved before the first request. If the server cannot be reached, the
        // record still shows unfinished work for resumeTask or retryTask to pick up.
        enrollment->enabled = false;
        enrollment->revocationPending = true;
        co_await save(*enrollment, work);
        setEnabled(false);
        // The key is withdrawn before the server is asked, so a network failure does not leave it
        // in place. cleanupLocal repeats the call later.
        if (enrollment->clientKey)
            MacAuthorizedKey::update(enrollment->identity.id, *enrollment->clientKey, false,
                                     configuration_.home.toStdString());
        setStatus(revokingText());
        // The status reply supplies the current version that the disable request must name, and
        // shows whether the grant is already over.
        MacEnrollmentReply reply = co_await api_.device(*enrollment, "status", std::nullopt, work);
        if (!isOver(reply.status)) {
            co_await api_.device(*enrollment, "disable", disableFields(reply.version), work);
        }
        // Reached only when the server side is settled; an exception above skips it and leaves
        // revocationPending stored.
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

// --- Owner side ---------------------------------------------------------------------------

QCoro::Task<void> MacAccessController::refreshOwnerTask(Task work) {
    try {
        std::vector<MacOwnerDevice> devices = co_await api_.devices(work);
        // Replaced only after a full reply, so a failed refresh keeps the last known list.
        devices_ = std::move(devices);
        emit devicesChanged();
        setOwnerMessage({});
    } catch (...) {
        if (work->isCancelled())
            co_return;
        setOwnerMessage(failureDescription(std::current_exception()));
    }
    setOwnerBusy(false);
}

QCoro::Task<void> MacAccessController::ownerActionTask(MacOwnerDevice device, std::string action,
                                                       std::string code, bool allowChat,
                                                       Task work) {
    try {
        MacOwnerSigning signing = configuration_.signing;
        // Checked before any request is sent, so a missing signer leaves the server state
        // untouched.
        if (!signing)
            throw MacSetupFailure(QStringLiteral(
                "Owner approval was cancelled or failed. Nothing was approved; retry when ready."));
        co_await api_.owner(device, action, code, allowChat, signing, work);
    } catch (...) {
        if (work->isCancelled())
            co_return;
        setOwnerMessage(failureDescription(std::current_exception()));
        setOwnerBusy(false);
        co_return;
    }
    // The action has been accepted by now. If reading the list again fails, that failure is shown
    // in place of the success message.
    try {
        std::vector<MacOwnerDevice> devices = co_await api_.devices(work);
        devices_ = std::move(devices);
        emit devicesChanged();
        setOwnerMessage(action == "approve"
                            ? QStringLiteral("Owner approved this device. The target Mac can now "
                                             "activate access.")
                            : revokedText());
    } catch (...) {
        if (work->isCancelled())
            co_return;
        setOwnerMessage(failureDescription(std::current_exception()));
    }
    setOwnerBusy(false);
}

// --- The target side's setup loop ------------------------------------------------------------

QCoro::Task<void> MacAccessController::run(MacLocalEnrollment enrollment, QUuid ticket, Task task) {
    // Each outer round enrolls again with the same identity; the inner loop then follows the
    // status in the replies from pending through approved to active. The enrollment is this
    // coroutine's own copy, so a client key received in one round is still there in the next.
    for (;;) {
        // The exception is carried out of the handler because C++ does not allow co_await inside a
        // catch block, and the retry has to wait.
        std::exception_ptr failure;
        try {
            setStatus(connectingText());
            MacEnrollmentReply reply =
                co_await api_.device(enrollment, "enroll", enrollFields(enrollment), task);
            for (;;) {
                if (task->isCancelled())
                    throw CancellationFailure();
                // A superseded run changes nothing, not even the code on screen.
                if (epoch_ != ticket)
                    co_return;
                setMatchingCode(QString::fromStdString(reply.matchingCode.value_or("")));
                if (reply.status == "pending") {
                    setStatus(pendingText());
                    if (!co_await sleepUnlessCancelled(task, configuration_.pendingInterval))
                        throw CancellationFailure();
                    reply = co_await api_.device(enrollment, "status", std::nullopt, task);
                } else if (reply.status == "approved" && !reply.clientPublicKey) {
                    reply = co_await api_.device(enrollment, "status", std::nullopt, task);
                } else if (reply.status == "approved") {
                    // The key sent with the enroll request must still be the current one,
                    // otherwise the approval would be applied to a different host identity.
                    if (currentHostKey() != enrollment.hostKey)
                        throw MacSetupFailure(QStringLiteral(
                            "SSH host identity changed. Disable this request and enroll again."));
                    enrollment.clientKey = MacAuthorizedKey::canonical(*reply.clientPublicKey);
                    // The order matters: the receipt is saved before the key is installed, so an
                    // interruption between the two still leaves a record from which cleanup can
                    // withdraw it. Activation comes last, when the key is already in place.
                    co_await save(enrollment, task);
                    MacAuthorizedKey::update(enrollment.identity.id, *reply.clientPublicKey, true,
                                             configuration_.home.toStdString());
                    reply = co_await api_.device(enrollment, "activate",
                                                 activateFields(reply.version, enrollment.hostKey),
                                                 task);
                } else if (reply.status == "active") {
                    // The saved receipt is what gets reinstalled below and what cleanup withdraws
                    // later, so an active grant without it cannot be continued.
                    if (!enrollment.clientKey)
                        throw MacSetupFailure(QStringLiteral(
                            "Local SSH key receipt is missing. Disable access and enroll again."));
                    if (currentHostKey() != enrollment.hostKey)
                        throw MacSetupFailure(
                            QStringLiteral("SSH host identity changed; access stopped. Disable "
                                           "and enroll again."));
                    // Repeated on each pass into the active state, which restores the entry after
                    // a restart without asking for a new approval.
                    MacAuthorizedKey::update(enrollment.identity.id, *enrollment.clientKey, true,
                                             configuration_.home.toStdString());
                    if (reply.allowChat) {
                        // The chat service gets the enrollment's own secret, which is also the
                        // value cleanupLocal passes when removing it.
                        std::optional<MacSetupFailure> saved =
                            co_await configuration_.keychain.save(
                                QByteArray::fromStdString(enrollment.identity.secret),
                                MacDeviceKeychain::chatService, true);
                        if (task->isCancelled())
                            throw CancellationFailure();
                        if (saved)
                            throw *saved;
                    }
                    setMatchingCode({});
                    // Returns when the grant has ended or the run was superseded. Connection
                    // failures are handled inside; cancellation, a relay that cannot be built and
                    // a failed cleanup come out as exceptions.
                    co_await relayLoop(enrollment, ticket, task);
                    co_return;
                } else {
                    // Any status not matched above lands here and counts as ended; all but
                    // "expired" are shown as revoked.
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
        // The token is tested before epoch_, because a cancelled run may have outlived the
        // controller.
        if (isCancellation(failure) || task->isCancelled() || epoch_ != ticket)
            co_return;
        stopRelay();
        setError(failureDescription(failure));
        setStatus(retryWaitText());
        if (!co_await sleepUnlessCancelled(task, configuration_.setupRetryDelay))
            co_return;
        if (task->isCancelled() || epoch_ != ticket)
            co_return;
    }
}

// --- The relay loop ---------------------------------------------------------------------------

QCoro::Task<void> MacAccessController::relayLoop(MacLocalEnrollment enrollment, QUuid ticket,
                                                 Task task) {
    std::chrono::milliseconds delay = firstReconnectDelay;
    for (;;) {
        if (task->isCancelled() || epoch_ != ticket)
            co_return;
        // An identity that cannot be used ends the loop with its error.
        relay_ = std::make_shared<MacAccessHTTP>(configuration_.origin, enrollment.identity);
        // The local reference keeps the relay alive during a poll even if stopRelay() resets the
        // member; the bridges get their own references.
        std::shared_ptr<MacAccessHTTP> relay = relay_;
        auto probe = std::make_shared<MacLoopbackSSH>(configuration_.sshPort);
        std::exception_ptr failure;
        try {
            co_await probe->connect(task);
            // Checked on each reconnect. A mismatch takes the same offline path as a network
            // failure, so no poll is made in that round.
            if (currentHostKey() != enrollment.hostKey)
                throw MacSetupFailure(
                    QStringLiteral("SSH host key changed; disable and enroll again."));
            for (;;) {
                MacAccessChannelList list = co_await relay->poll(task);
                if (task->isCancelled())
                    throw CancellationFailure();
                if (epoch_ != ticket) {
                    probe->cancel();
                    co_return;
                }
                setStatus(connectedText());
                setError({});
                // A channel is remembered until a poll stops listing it. If the bridge for "a" has
                // ended and the poll lists "a" and "b", only "b" is opened; "a" could be bridged
                // again after a poll without it.
                std::erase_if(bridgedChannels_, [&](const std::string& channel) {
                    return std::find(list.channels.begin(), list.channels.end(), channel) ==
                           list.channels.end();
                });
                for (const std::string& channel : list.channels) {
                    if (channels_.contains(channel) || bridgedChannels_.contains(channel))
                        continue;
                    // With eight live entries the next new channel throws. Bridges opened earlier
                    // in the same poll are cancelled by stopRelay() below.
                    if (channels_.size() >= maximumBridges)
                        throw MacAccessError(MacAccessError::Case::invalidResponse);
                    auto bridgeTask = Cancellation::create();
                    // Both records are made before the call because bridge() starts at once and,
                    // if it ends quickly, looks for its entry in channels_.
                    channels_[channel] = bridgeTask;
                    bridgedChannels_.insert(channel);
                    bridge(channel, relay, ticket, bridgeTask);
                }
                delay = firstReconnectDelay;
            }
        } catch (...) {
            failure = std::current_exception();
        }
        probe->cancel();
        // Thrown on to run(), which leaves quietly on cancellation. The token again comes before
        // epoch_, which may no longer exist.
        if (isCancellation(failure) || task->isCancelled())
            throw CancellationFailure();
        if (epoch_ != ticket)
            co_return;
        stopRelay();
        setStatus(offlineText());
        setError(failureDescription(failure));

        // Asking for the status separates a lost connection, which is retried, from a grant that
        // has ended, which is cleaned up.
        std::optional<MacEnrollmentReply> reply;
        try {
            reply = co_await api_.device(enrollment, "status", std::nullopt, task);
        } catch (...) {
            // Unknown: the loop reconnects after the delay as after any other failure.
        }
        // The handler above also swallows a cancellation, so the token is checked again before any
        // member is used.
        if (task->isCancelled())
            throw CancellationFailure();
        if (epoch_ != ticket)
            co_return;
        if (reply && isOver(reply->status)) {
            co_await cleanupLocal(enrollment, task);
            setStatus(revokedText());
            co_return;
        }
        if (!co_await sleepUnlessCancelled(task, delay))
            throw CancellationFailure();
        // The explicit type is needed because the limit is declared in seconds and the delay in
        // milliseconds.
        delay = std::min<std::chrono::milliseconds>(2 * delay, longestReconnectDelay);
    }
}

// Runs one channel between the relay and the local SSH port. The parameters are taken by value
// because the coroutine is detached and may finish after the controller is gone.
QCoro::Task<void> MacAccessController::bridge(std::string channel,
                                              std::shared_ptr<MacAccessHTTP> relay, QUuid ticket,
                                              Task bridgeTask) {
    try {
        co_await MacSSHConnection::run(channel, relay, configuration_.sshPort, bridgeTask);
    } catch (...) {
        // The bridge's end is the channel's end; the relay goes on.
    }
    // An ended bridge no longer counts among the live ones, even while its close is on the way:
    // a poll answered after the close may list the channel that took its place before the close
    // reply is seen. A stopped relay has forgotten its bridges already (and the controller may
    // be gone).
    if (!bridgeTask->isCancelled() && epoch_ == ticket) {
        auto found = channels_.find(channel);
        // Comparing tokens makes sure that the entry removed belongs to this bridge and not to a
        // later one for the same channel.
        if (found != channels_.end() && found->second == bridgeTask)
            channels_.erase(found);
    }
    try {
        // A fresh token lets the close be attempted even when the bridge was cancelled. Only
        // parameters are used from here on, so the controller need not exist.
        co_await relay->request(channel, "close", "{}", Cancellation::create());
    } catch (...) {
        // Best effort: the host drops channels whose device stopped asking for them.
    }
}

// --- Observable state ---------------------------------------------------------------------------

void MacAccessController::setStatus(const QString& status) {
    // As in the setters below, the signal is sent only on a real change and after the value is
    // stored, so a slot that reads it back sees the new one.
    if (status_ != status) {
        status_ = status;
        emit statusChanged();
    }
}

void MacAccessController::setEnabled(bool enabled) {
    if (enabled_ != enabled) {
        enabled_ = enabled;
        emit enabledChanged();
    }
}

void MacAccessController::setMatchingCode(const QString& code) {
    if (matchingCode_ != code) {
        matchingCode_ = code;
        emit matchingCodeChanged();
    }
}

void MacAccessController::setError(const QString& error) {
    if (error_ != error) {
        error_ = error;
        emit errorChanged();
    }
}

void MacAccessController::setBusy(bool busy) {
    if (busy_ != busy) {
        busy_ = busy;
        emit busyChanged();
    }
}

// Kept apart from busy_, so owner actions and this computer's own enable or disable do not block
// each other.
void MacAccessController::setOwnerBusy(bool busy) {
    if (ownerBusy_ != busy) {
        ownerBusy_ = busy;
        emit ownerBusyChanged();
    }
}

// Carries both outcomes of owner actions, so a success text and a failure text replace one
// another; a successful refresh clears it.
void MacAccessController::setOwnerMessage(const QString& message) {
    if (ownerMessage_ != message) {
        ownerMessage_ = message;
        emit ownerMessageChanged();
    }
}

}  // namespace zellori
