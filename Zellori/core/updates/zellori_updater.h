// The app's updater: runs the update framework only under a strict configuration, mirrors its
// state for the settings window, and holds its relaunch while chat replies are running.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QObject>
#include <QString>
#include <QVariantMap>

#include "Zellori/core/updates/update_framework.h"
#include "Zellori/core/updates/updater_configuration.h"
#include "Zellori/core/updates/updater_relaunch_gate.h"

namespace zellori {

// Where the running copy is installed and how it is started again.
struct UpdaterInstallation {
    QString installDirectory;
    QString executableName;
    // Empty: start the new program and quit.
    std::function<void(const QString& executablePath)> relaunch;

    // The running program's own folder.
    static UpdaterInstallation current();
};

class ZelloriUpdater : public QObject {
    Q_OBJECT
    Q_PROPERTY(
        bool canCheckForUpdates READ canCheckForUpdates NOTIFY canCheckForUpdatesChanged FINAL)
    Q_PROPERTY(
        bool isUpdateInProgress READ isUpdateInProgress NOTIFY isUpdateInProgressChanged FINAL)
    Q_PROPERTY(bool isWaitingForIdle READ isWaitingForIdle NOTIFY isWaitingForIdleChanged FINAL)
    // Empty text stands for absent.
    Q_PROPERTY(QString configurationError READ configurationError CONSTANT FINAL)
    Q_PROPERTY(QString lastError READ lastError NOTIFY lastErrorChanged FINAL)
    Q_PROPERTY(QString availableVersion READ availableVersion NOTIFY availableVersionChanged FINAL)
    Q_PROPERTY(
        bool automaticallyChecksForUpdates READ automaticallyChecksForUpdates WRITE
            setAutomaticallyChecksForUpdates NOTIFY automaticallyChecksForUpdatesChanged FINAL)
    Q_PROPERTY(bool automaticallyDownloadsUpdates READ automaticallyDownloadsUpdates NOTIFY
                   automaticallyDownloadsUpdatesChanged FINAL)
    Q_PROPERTY(bool isConfigured READ isConfigured CONSTANT FINAL)
    // The framework runs: a configured build whose updater could not start changes no setting.
    Q_PROPERTY(bool isRunning READ isRunning NOTIFY isRunningChanged FINAL)
    // From the user's "Install" until the update is installed or has failed.
    Q_PROPERTY(bool isInstalling READ isInstalling NOTIFY isInstallingChanged FINAL)
    Q_PROPERTY(QString versionText READ versionText CONSTANT FINAL)
    // The framework's own dialog: the update offered, or a check that found nothing newer.
    Q_PROPERTY(bool hasOffer READ hasOffer NOTIFY offerChanged FINAL)
    Q_PROPERTY(QString offeredVersion READ offeredVersion NOTIFY offerChanged FINAL)
    Q_PROPERTY(QString offeredNotes READ offeredNotes NOTIFY offerChanged FINAL)

public:
    explicit ZelloriUpdater(const QVariantMap& infoDictionary,
                            UpdaterInstallation installation = UpdaterInstallation::current(),
                            QObject* parent = nullptr);
    ~ZelloriUpdater() override;

    bool canCheckForUpdates() const { return canCheckForUpdates_; }
    bool isUpdateInProgress() const { return isUpdateInProgress_; }
    bool isWaitingForIdle() const { return isWaitingForIdle_; }
    QString configurationError() const { return configurationError_.value_or(QString()); }
    QString lastError() const { return lastError_.value_or(QString()); }
    QString availableVersion() const { return availableVersion_.value_or(QString()); }
    bool automaticallyChecksForUpdates() const { return automaticallyChecksForUpdates_; }
    void setAutomaticallyChecksForUpdates(bool on);
    bool automaticallyDownloadsUpdates() const { return automaticallyDownloadsUpdates_; }
    bool isConfigured() const { return configuration.has_value(); }
    bool isRunning() const { return controller != nullptr; }
    bool isInstalling() const { return isInstalling_; }
    // The short version, then the build in parentheses; an em dash for either when missing.
    QString versionText() const;
    bool hasOffer() const;
    QString offeredVersion() const;
    QString offeredNotes() const;

    void start();
    // "Check for Updates…".
    Q_INVOKABLE void checkForUpdates();
    // The dialog's "Install" and "Later".
    Q_INVOKABLE void installUpdate();
    Q_INVOKABLE void postponeUpdate();
    void resumePostponedRelaunchIfPossible();

    std::function<bool()> isApplicationBusy = [] { return false; };
    std::function<void()> prepareForRelaunch = [] {};
    std::optional<UpdaterConfiguration> configuration;
    std::unique_ptr<UpdateFramework> controller;
    UpdaterRelaunchGate relaunchGate;
    bool started = false;

signals:
    void canCheckForUpdatesChanged();
    void isUpdateInProgressChanged();
    void isWaitingForIdleChanged();
    void lastErrorChanged();
    void availableVersionChanged();
    void automaticallyChecksForUpdatesChanged();
    void automaticallyDownloadsUpdatesChanged();
    void offerChanged();
    // A check the user asked for found nothing newer.
    void upToDate();
    // A check or an install the user asked for failed; `description` says why. An install's
    // failure comes while isInstalling still holds.
    void failed(const QString& description);
    void isRunningChanged();
    void isInstallingChanged();

public:
    // The framework's delegate callbacks.
    std::optional<QUrl> feedURLForUpdater();
    void didFindValidUpdate(const UpdateItem& update);
    bool shouldPostponeRelaunch(std::function<void()> proceed);
    void willRelaunchApplication();
    void didAbortWithError(const QString& description);

private:
    void setLastError(std::optional<QString> error);
    void setWaitingForIdle(bool waiting);
    void setCanCheckForUpdates(bool can);
    void setInstalling(bool installing);

    // Hands the framework's callbacks to this object.
    std::unique_ptr<UpdateFrameworkDelegate> delegate_;
    QVariantMap info_;
    UpdaterInstallation installation_;
    bool canCheckForUpdates_ = false;
    bool isUpdateInProgress_ = false;
    bool isWaitingForIdle_ = false;
    std::optional<QString> configurationError_;
    std::optional<QString> lastError_;
    std::optional<QString> availableVersion_;
    bool automaticallyChecksForUpdates_ = false;
    bool automaticallyDownloadsUpdates_ = false;
    bool isInstalling_ = false;
    // The session running was asked for by the user, who is told how it ends.
    bool userSession_ = false;
};

}  // namespace zellori
