// The updater's values follow the framework through signal bindings; the relaunch goes through
// the gate.
#include "Zellori/core/updates/zellori_updater.h"

#include <utility>

#include <QCoreApplication>
#include <QFileInfo>

#include "common/base64.h"

namespace zellori {
namespace {

// Joins the app to UpdateFramework: start builds the framework from the checked configuration,
// copies its state into this object's own values through signal connections, and begins a
// background check if the setting allows it. Calls go down through the controller, and outcomes
// come back either as signals or through UpdaterDelegate. userSession_ records whether the user is
// waiting for a result, which decides if a failure is announced or only stored as the last error.
// After an install, the relaunch passes through relaunchGate, and
// resumePostponedRelaunchIfPossible must be called once the app is idle to release one that was
// held.
QString infoText(const QVariantMap& info, const QString& key) {
    const auto found = info.find(key);
    if (found == info.end() || found->typeId() != QMetaType::QString)
        return QStringLiteral("\u2014");
    return found->toString();
}

// Passes each framework callback on to the updater that created it. It holds a plain reference, so
// it must not be used after that updater is gone.
class UpdaterDelegate : public UpdateFrameworkDelegate {
public:
    explicit UpdaterDelegate(ZelloriUpdater& updater) : updater_(updater) {}
    std::optional<QUrl> feedURLForUpdater() override { return updater_.feedURLForUpdater(); }
    void didFindValidUpdate(const UpdateItem& update) override {
        updater_.didFindValidUpdate(update);
    }
    bool shouldPostponeRelaunch(std::function<void()> proceed) override {
        return updater_.shouldPostponeRelaunch(std::move(proceed));
    }
    void willRelaunchApplication() override { updater_.willRelaunchApplication(); }
    void didAbortWithError(const QString& description) override {
        updater_.didAbortWithError(description);
    }

private:
    ZelloriUpdater& updater_;
};

}  // namespace

UpdaterInstallation UpdaterInstallation::current() {
    // The relaunch function is left empty, which makes UpdateFramework use its default one.
    return UpdaterInstallation{QCoreApplication::applicationDirPath(),
                               QFileInfo(QCoreApplication::applicationFilePath()).fileName(),
                               {}};
}

ZelloriUpdater::ZelloriUpdater(const QVariantMap& infoDictionary, UpdaterInstallation installation,
                               QObject* parent)
    : QObject(parent),
      delegate_(std::make_unique<UpdaterDelegate>(*this)),
      info_(infoDictionary),
      installation_(std::move(installation)) {
    // A bad configuration does not stop construction: its description is kept, configuration stays
    // empty, and start() then does nothing.
    try {
        configuration.emplace(info_);
    } catch (const UpdaterConfiguration::ValidationError& error) {
        configurationError_ = error.description();
    }
}

ZelloriUpdater::~ZelloriUpdater() = default;

QString ZelloriUpdater::versionText() const {
    // Gives text such as "1.4 (27)", with a dash in place of a value that is missing or not a
    // string.
    return infoText(info_, QStringLiteral("CFBundleShortVersionString")) + QStringLiteral(" (") +
           infoText(info_, QStringLiteral("CFBundleVersion")) + QStringLiteral(")");
}

// Covers the time before start and after a failed one, when there is no controller to ask.
bool ZelloriUpdater::hasOffer() const {
    return controller && controller->offeredUpdate().has_value();
}

QString ZelloriUpdater::offeredVersion() const {
    return hasOffer() ? controller->offeredUpdate()->version : QString();
}

QString ZelloriUpdater::offeredNotes() const {
    return hasOffer() ? controller->offeredUpdate()->notes : QString();
}

void ZelloriUpdater::start() {
    if (started || !configuration)
        return;
    // Set before the outcome is known and not cleared on failure, so a failed start is not tried
    // again by a later call.
    started = true;
    UpdateFrameworkOptions options;
    // value() cannot fail here, because UpdaterConfiguration has already decoded the same text.
    options.publicKey =
        QByteArray::fromStdString(decodeBase64(configuration->publicKey.toStdString()).value());
    // Text that is not a whole number reads as 0, which is below every build parseUpdateFeed
    // accepts.
    options.currentBuild = info_.value(QStringLiteral("CFBundleVersion")).toString().toLongLong();
    options.installDirectory = installation_.installDirectory;
    options.executableName = installation_.executableName;
    options.relaunch = installation_.relaunch;
    controller = std::make_unique<UpdateFramework>(std::move(options), *delegate_);
    UpdateFramework* framework = controller.get();

    // These functions copy one framework value each and signal only a real change, so they can run
    // both now and on every notification.
    const auto bindCanCheck = [this, framework] {
        setCanCheckForUpdates(framework->canCheckForUpdates());
    };
    const auto bindInProgress = [this, framework] {
        if (framework->sessionInProgress() == isUpdateInProgress_)
            return;
        isUpdateInProgress_ = framework->sessionInProgress();
        emit isUpdateInProgressChanged();
    };
    const auto bindAutomaticChecks = [this, framework] {
        if (framework->automaticallyChecksForUpdates() == automaticallyChecksForUpdates_)
            return;
        automaticallyChecksForUpdates_ = framework->automaticallyChecksForUpdates();
        emit automaticallyChecksForUpdatesChanged();
    };
    const auto bindAutomaticDownloads = [this, framework] {
        if (framework->automaticallyDownloadsUpdates() == automaticallyDownloadsUpdates_)
            return;
        automaticallyDownloadsUpdates_ = framework->automaticallyDownloadsUpdates();
        emit automaticallyDownloadsUpdatesChanged();
    };
    connect(framework, &UpdateFramework::canCheckForUpdatesChanged, this, bindCanCheck);
    connect(framework, &UpdateFramework::sessionInProgressChanged, this, bindInProgress);
    connect(framework, &UpdateFramework::automaticallyChecksForUpdatesChanged, this,
            bindAutomaticChecks);
    connect(framework, &UpdateFramework::automaticallyDownloadsUpdatesChanged, this,
            bindAutomaticDownloads);
    connect(framework, &UpdateFramework::offeredUpdateChanged, this, &ZelloriUpdater::offerChanged);
    connect(framework, &UpdateFramework::upToDate, this, [this] {
        userSession_ = false;
        emit upToDate();
    });
    // The framework signals changes only, so the values it already has, such as the stored
    // automatic-check setting, must be copied once by hand.
    bindCanCheck();
    bindInProgress();
    bindAutomaticChecks();
    bindAutomaticDownloads();

    // Comes after the connections, since a successful start emits canCheckForUpdatesChanged and
    // that is how checking becomes possible here.
    if (const QString failure = framework->start(); !failure.isEmpty()) {
        setLastError(failure);
        setCanCheckForUpdates(false);
        controller.reset();
        return;
    }
    emit isRunningChanged();
    setLastError(std::nullopt);
    // userSession_ is not set for this check, so a failure is stored as the last error without
    // emitting failed.
    if (framework->automaticallyChecksForUpdates())
        framework->checkForUpdatesInBackground();
}

void ZelloriUpdater::checkForUpdates() {
    if (!canCheckForUpdates_ || !controller)
        return;
    setLastError(std::nullopt);
    // Must be set before the call, because the check can abort before it returns and
    // didAbortWithError reads the flag.
    userSession_ = true;
    controller->checkForUpdates();
}

void ZelloriUpdater::setAutomaticallyChecksForUpdates(bool on) {
    if (controller)
        controller->setAutomaticallyChecksForUpdates(on);
}

void ZelloriUpdater::installUpdate() {
    if (!hasOffer())
        return;
    // Both flags go first for the same reason: an install can fail at once, for example on an
    // address that is not HTTPS, and setting them afterwards would leave them on with nothing
    // running.
    userSession_ = true;
    setInstalling(true);
    controller->installOfferedUpdate();
}

void ZelloriUpdater::postponeUpdate() {
    if (controller)
        controller->dismissOfferedUpdate();
}

void ZelloriUpdater::resumePostponedRelaunchIfPossible() {
    // Does nothing while replies run or when no relaunch is held. The waiting flag is then read
    // from the gate again, not assumed, because the relaunch may have been released or still be
    // held.
    relaunchGate.resumeIfPossible(isApplicationBusy());
    setWaitingForIdle(relaunchGate.isPending());
}

std::optional<QUrl> ZelloriUpdater::feedURLForUpdater() {
    if (!configuration)
        return std::nullopt;
    return configuration->feedURL;
}

void ZelloriUpdater::didFindValidUpdate(const UpdateItem& update) {
    // Finding the same version again, for instance after the user declined it, does not signal a
    // change.
    if (availableVersion_ != update.version) {
        availableVersion_ = update.version;
        emit availableVersionChanged();
    }
    setLastError(std::nullopt);
    // The offer is the outcome of a check: the dialog shows it.
    userSession_ = false;
}

bool ZelloriUpdater::shouldPostponeRelaunch(std::function<void()> proceed) {
    // Installed: what remains is the relaunch, now or once replies end.
    userSession_ = false;
    setInstalling(false);
    // When busy, the gate keeps proceed and the answer true tells the framework not to run it.
    // When idle, nothing is kept and the framework runs its own copy at once.
    const bool postponed = relaunchGate.postpone(isApplicationBusy(), std::move(proceed));
    setWaitingForIdle(relaunchGate.isPending());
    return postponed;
}

void ZelloriUpdater::willRelaunchApplication() {
    // Runs as the first step of proceed, before the session closes and the new program is started.
    prepareForRelaunch();
}

void ZelloriUpdater::didAbortWithError(const QString& description) {
    setLastError(description);
    // Told while still installing, so that whoever listens knows which of the two failed.
    if (std::exchange(userSession_, false))
        emit failed(description);
    setInstalling(false);
}

void ZelloriUpdater::setLastError(std::optional<QString> error) {
    // Two empty values are equal, so clearing an error that is not there emits nothing.
    if (error == lastError_)
        return;
    lastError_ = std::move(error);
    emit lastErrorChanged();
}

void ZelloriUpdater::setWaitingForIdle(bool waiting) {
    if (waiting == isWaitingForIdle_)
        return;
    isWaitingForIdle_ = waiting;
    emit isWaitingForIdleChanged();
}

void ZelloriUpdater::setCanCheckForUpdates(bool can) {
    if (can == canCheckForUpdates_)
        return;
    canCheckForUpdates_ = can;
    emit canCheckForUpdatesChanged();
}

void ZelloriUpdater::setInstalling(bool installing) {
    if (installing == isInstalling_)
        return;
    isInstalling_ = installing;
    emit isInstallingChanged();
}

}  // namespace zellori
