// The app's update framework: checks the signed feed, offers a newer build, and on the user's
// Install downloads, verifies and installs it, then relaunches through its delegate's gate.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>
#include <QByteArray>
#include <QNetworkAccessManager>
#include <QObject>
#include <QString>
#include <QUrl>

#include "Zellori/core/updates/update_feed.h"

namespace zellori {

class UpdateFrameworkDelegate {
public:
    virtual ~UpdateFrameworkDelegate() = default;
    // Where the feed is; nothing stops the check.
    virtual std::optional<QUrl> feedURLForUpdater() = 0;
    virtual void didFindValidUpdate(const UpdateItem& update) = 0;
    // True to hold the relaunch; `proceed` then continues it later.
    virtual bool shouldPostponeRelaunch(std::function<void()> proceed) = 0;
    virtual void willRelaunchApplication() = 0;
    virtual void didAbortWithError(const QString& description) = 0;
};

struct UpdateFrameworkOptions {
    QByteArray publicKey;  // raw 32 bytes
    qint64 currentBuild = 0;
    QString installDirectory;  // the folder an update replaces
    QString executableName;    // the program in it that is started again
    // Starts the installed program and ends this one; replaced by tests.
    std::function<void(const QString& executablePath)> relaunch;
    qint64 feedLimit = 1 << 20;
    qint64 archiveLimit = qint64(512) << 20;
    std::chrono::milliseconds transferTimeout = std::chrono::seconds(60);
};

class UpdateFramework : public QObject {
    Q_OBJECT

public:
    // The stored automatic-check setting's key.
    static const QString automaticChecksKey;

    UpdateFramework(UpdateFrameworkOptions options, UpdateFrameworkDelegate& delegate,
                    QObject* parent = nullptr);
    ~UpdateFramework() override;

    // Empty on success, else why the updater cannot run.
    QString start();

    bool canCheckForUpdates() const { return started_ && !sessionInProgress_; }
    bool sessionInProgress() const { return sessionInProgress_; }
    bool automaticallyChecksForUpdates() const;
    void setAutomaticallyChecksForUpdates(bool on);
    // Downloads always wait for the user's Install.
    bool automaticallyDownloadsUpdates() const { return false; }

    // A check the user asked for: the outcome is always offered (an update, or up to date).
    void checkForUpdates();
    // A check nobody watches: only a newer build is offered.
    void checkForUpdatesInBackground();

    // The update being offered, while the user has not chosen.
    const std::optional<UpdateItem>& offeredUpdate() const { return offered_; }
    // The user's choices for the offered update.
    void installOfferedUpdate();
    void dismissOfferedUpdate();

signals:
    void canCheckForUpdatesChanged();
    void sessionInProgressChanged();
    void automaticallyChecksForUpdatesChanged();
    void automaticallyDownloadsUpdatesChanged();
    // The offer changed: show it, or hide it when none.
    void offeredUpdateChanged();
    // A user-initiated check found nothing newer.
    void upToDate();

private:
    QCoro::Task<void> check(bool userInitiated);
    QCoro::Task<void> install(UpdateItem update);
    QCoro::Task<QByteArray> fetch(QUrl url, qint64 limit);
    void setSessionInProgress(bool inProgress);
    void abort(const QString& description);
    void beginSession(std::function<QCoro::Task<void>()> work);
    // Keeps `task` alive until it ends; a running one is never dropped.
    void keep(QCoro::Task<void> task);

    UpdateFrameworkOptions options_;
    UpdateFrameworkDelegate& delegate_;
    QNetworkAccessManager network_;
    bool started_ = false;
    bool sessionInProgress_ = false;
    std::optional<UpdateItem> offered_;
    std::vector<QCoro::Task<void>> tasks_;
};

}  // namespace zellori
