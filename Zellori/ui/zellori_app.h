// The application object: the one model of the run, the views' way to it, the stored view
// settings, the windows, the tray menu and what happens when the main window shows and when the
// app quits.
#pragma once

#include <memory>

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include "Zellori/core/async/cancellation.h"
#include "Zellori/core/chats/app_model.h"
#include "Zellori/core/remote_access/access_controller.h"
#include "Zellori/core/remote_access/owner_approvals.h"
#include "Zellori/core/updates/zellori_updater.h"
#include "Zellori/ui/chat_list_model.h"
#include "Zellori/ui/selected_chat.h"

class QJSEngine;
class QQmlApplicationEngine;
class QQmlEngine;
class QQuickWindow;

namespace zellori {

class ZelloriMenu;

class ZelloriApp : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(App)
    QML_SINGLETON
    Q_PROPERTY(zellori::ChatListModel* chats READ chats CONSTANT FINAL)
    Q_PROPERTY(zellori::SelectedChat* chat READ chat CONSTANT FINAL)
    Q_PROPERTY(QString selectedThreadId READ selectedThreadId NOTIFY selectionChanged FINAL)
    Q_PROPERTY(QString storageError READ storageError NOTIFY storageErrorChanged FINAL)
    Q_PROPERTY(int busyCount READ busyCount NOTIFY busyCountChanged FINAL)
    Q_PROPERTY(bool showInspector READ showInspector WRITE setShowInspector NOTIFY
                   showInspectorChanged FINAL)
    Q_PROPERTY(QString reasoningEffort READ reasoningEffort WRITE setReasoningEffort NOTIFY
                   reasoningEffortChanged FINAL)
    Q_PROPERTY(
        bool canCheckForUpdates READ canCheckForUpdates NOTIFY canCheckForUpdatesChanged FINAL)
    // The app's one updater.
    Q_PROPERTY(zellori::ZelloriUpdater* updater READ updater CONSTANT FINAL)
    Q_PROPERTY(QString developmentPrompt READ developmentPrompt CONSTANT FINAL)
    Q_PROPERTY(QString loginUserName READ loginUserName CONSTANT FINAL)
    // Access to this computer, and on the owner's computer the approval of other devices.
    Q_PROPERTY(zellori::RemoteAccessController* remoteAccess READ remoteAccess CONSTANT FINAL)
    Q_PROPERTY(
        zellori::RemoteAccessOwnerApprovals* ownerApprovals READ ownerApprovals CONSTANT FINAL)
    Q_PROPERTY(
        bool ownerApprovalsShown READ ownerApprovalsShown NOTIFY ownerApprovalsShownChanged FINAL)

public:
    // The model is the snapshot mode's (Snapshot::makeModel()).
    explicit ZelloriApp(std::unique_ptr<AppModel> model);
    ~ZelloriApp() override;

    // QML's `App`: the one object made in main().
    static ZelloriApp* create(QQmlEngine*, QJSEngine*);

    // A document of the views' module, by its file name.
    static QUrl documentUrl(const QString& file);
    // The main window's document, and the selected chat's transcript, which the window makes
    // from its document only for a chat with messages.
    static QUrl mainWindowUrl();
    static QUrl transcriptUrl();
    // Gives `engine` what the views ask of it besides their module: the image providers of page
    // images and of symbols.
    static void prepareEngine(QQmlEngine& engine);

    // Loads the windows and the tray menu.
    void start(QQmlApplicationEngine& engine);

    AppModel& model() { return *model_; }
    ChatListModel* chats() { return chats_.get(); }
    SelectedChat* chat() { return chat_.get(); }
    QString selectedThreadId() const;
    QString storageError() const { return model_->storageError().value_or(QString()); }
    int busyCount() const { return int(model_->busyThreadIds().size()); }
    bool showInspector() const;
    void setShowInspector(bool show);
    QString reasoningEffort() const;
    void setReasoningEffort(const QString& effort);
    bool canCheckForUpdates() const { return updater_->canCheckForUpdates(); }
    ZelloriUpdater* updater() const { return updater_.get(); }
    QString developmentPrompt() const;
    QString loginUserName() const;
    RemoteAccessController* remoteAccess() const { return remoteAccess_.get(); }
    RemoteAccessOwnerApprovals* ownerApprovals() const { return ownerApprovals_.get(); }
    // Whether this is the owner's already-paired computer, which approves other devices: its
    // runtime configuration, under the home directory, exists. Checked again at every call.
    static bool ownerApprovalsShown();

    // `engine` is "claude" or "codex"; the new chat is selected.
    Q_INVOKABLE void newThread(const QString& engine);
    Q_INVOKABLE void select(const QString& threadId);
    Q_INVOKABLE void openDevelopmentPage();
    // "Check for Updates…": only while the updater can check.
    Q_INVOKABLE void checkForUpdates();
    // Opens the main window again if it was closed and brings it to the front; whether it is
    // shown now.
    Q_INVOKABLE bool showMainWindow();
    Q_INVOKABLE void showSettings();
    Q_INVOKABLE void quit();
    // Opens where Remote Login is set up: here the SSH server's configuration.
    Q_INVOKABLE void openRemoteLoginSettings();

signals:
    void selectionChanged();
    void storageErrorChanged();
    void busyCountChanged();
    void showInspectorChanged();
    void reasoningEffortChanged();
    void settingsRequested();
    void ownerApprovalsShownChanged();
    void canCheckForUpdatesChanged();

private:
    // The work that starts when the main window shows.
    void mainWindowShown();
    // Before the app quits: end every reply and engine, and the snapshot run.
    void terminate();

    std::unique_ptr<AppModel> model_;
    std::unique_ptr<ChatListModel> chats_;
    std::unique_ptr<SelectedChat> chat_;
    std::unique_ptr<ZelloriUpdater> updater_;
    std::unique_ptr<ZelloriMenu> menu_;
    CancellationToken snapshotCancellation_ = Cancellation::create();
    std::optional<QCoro::Task<>> snapshotRun_;
    QPointer<QQuickWindow> mainWindow_;
    std::unique_ptr<RemoteAccessController> remoteAccess_;
    std::unique_ptr<RemoteAccessOwnerApprovals> ownerApprovals_;
};

}  // namespace zellori
