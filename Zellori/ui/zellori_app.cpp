// The application object.
#include "Zellori/ui/zellori_app.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QJSEngine>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QSettings>

#include "Zellori/core/remote_access/local_enrollment.h"
#include "Zellori/core/remote_access/owner_signer.h"
#include "Zellori/core/updates/app_info.h"
#include "Zellori/ui/development.h"
#include "Zellori/ui/page_view.h"
#include "Zellori/ui/snapshot.h"
#include "Zellori/ui/symbol_image_provider.h"
#include "Zellori/ui/zellori_menu.h"

namespace zellori {
namespace {

// Joins the chat model, the updater, remote access and the windows in one object that QML receives
// as a singleton. The constructor wires their signals together, `start` loads the main window and
// puts slower work off until its first frame, and the window's becoming visible starts the
// updater. Quitting the application leads to `terminate`, which stops the parts again. The object
// has to be constructed before QML first asks for it.
const QString showInspectorKey = QStringLiteral("showPageInspector");
const QString reasoningEffortKey = QStringLiteral("codexReasoningEffort");
const QString ownerConfigurationPath =
    QStringLiteral("/.config/zellori/runtime/config-nixos-decisions.json");
// Remote Login is the OpenSSH server, so its settings are the server's configuration file.
const QString remoteLoginSettingsUrl = QStringLiteral("file:///etc/ssh/sshd_config");

// Set by the constructor and cleared by the destructor, so there can be only one application
// object at a time.
ZelloriApp* instance = nullptr;

// The app's remote access: owner decisions are signed by this executable run as root behind the
// administrator prompt.
RemoteAccessConfiguration remoteAccessConfiguration() {
    // Called once for the controller and once for the owner approvals, so each gets a
    // configuration of its own with the same way of signing.
    RemoteAccessConfiguration configuration;
    configuration.signing = [](std::string id, std::string action, QByteArray body) {
        return RemoteAccessOwnerSigner::request(
            RemoteAccessOwnerJob{std::move(id), std::move(action), std::move(body)});
    };
    return configuration;
}

}  // namespace

// Members are initialised in the order of their declaration, so `model_` must be declared before
// the chat list and the selected chat, which take a reference to it. The model must not be null.
ZelloriApp::ZelloriApp(std::unique_ptr<AppModel> model)
    : model_(std::move(model)),
      chats_(std::make_unique<ChatListModel>(*model_)),
      chat_(std::make_unique<SelectedChat>(*model_)),
      updater_(std::make_unique<ZelloriUpdater>(appInfoDictionary())),
      remoteAccess_(std::make_unique<RemoteAccessController>(remoteAccessConfiguration())),
      ownerApprovals_(std::make_unique<RemoteAccessOwnerApprovals>(remoteAccessConfiguration())) {
    instance = this;
    connect(model_.get(), &AppModel::selectionChanged, this, &ZelloriApp::selectionChanged);
    connect(model_.get(), &AppModel::storageErrorChanged, this, &ZelloriApp::storageErrorChanged);
    connect(model_.get(), &AppModel::busyThreadIdsChanged, this, &ZelloriApp::busyCountChanged);
    connect(updater_.get(), &ZelloriUpdater::canCheckForUpdatesChanged, this,
            &ZelloriApp::canCheckForUpdatesChanged);
    // A relaunch after an update waits until no chat is replying.
    updater_->isApplicationBusy = [this] { return !model_->busyThreadIds().empty(); };
    updater_->prepareForRelaunch = [this] { model_->shutdown(); };
    // Each change in the set of replying chats makes the updater look again, so a relaunch held
    // back by `isApplicationBusy` can go ahead once the last reply ends.
    connect(model_.get(), &AppModel::busyThreadIdsChanged, updater_.get(),
            [this] { updater_->resumePostponedRelaunchIfPossible(); });
    // Needs the QApplication to exist already, since `qApp` is null before that.
    connect(qApp, &QCoreApplication::aboutToQuit, this, &ZelloriApp::terminate);
}

ZelloriApp::~ZelloriApp() {
    instance = nullptr;
}

ZelloriApp* ZelloriApp::create(QQmlEngine*, QJSEngine*) {
    // Without this the QML engine would take ownership of the object it gets from the factory and
    // delete it, though it belongs to the C++ side.
    QJSEngine::setObjectOwnership(instance, QJSEngine::CppOwnership);
    return instance;
}

QUrl ZelloriApp::documentUrl(const QString& file) {
    return QUrl(QStringLiteral("qrc:/qt/qml/Zellori/Ui/qml/") + file);
}

QUrl ZelloriApp::mainWindowUrl() {
    return documentUrl(QStringLiteral("Main.qml"));
}

QUrl ZelloriApp::transcriptUrl() {
    return documentUrl(QStringLiteral("ChatTranscript.qml"));
}

void ZelloriApp::prepareEngine(QQmlEngine& engine) {
    PageView::registerImageProvider(engine);
    SymbolImageProvider::registerWith(engine);
}

void ZelloriApp::start(QQmlApplicationEngine& engine) {
    // Image providers have to be registered before the load, because the documents may ask for
    // images as soon as they are created.
    prepareEngine(engine);
    menu_ = std::make_unique<ZelloriMenu>(*this, LoginItem());
    engine.load(mainWindowUrl());
    for (QObject* root : engine.rootObjects()) {
        if (auto* window = qobject_cast<QQuickWindow*>(root);
            window && window->objectName() == "main") {
            mainWindow_ = window;
            // After the window's first frame, queued so that the frame is out first (a render
            // loop on the UI thread sends the signal while it still sends the frame): the rest
            // of the chats, and the keyring's library and its enrolment.
            const auto afterFirstFrame =
                static_cast<Qt::ConnectionType>(Qt::SingleShotConnection | Qt::QueuedConnection);
            connect(window, &QQuickWindow::frameSwapped, model_.get(),
                    &AppModel::decodeRestInBackground, afterFirstFrame);
            connect(window, &QQuickWindow::frameSwapped, remoteAccess_.get(),
                    &RemoteAccessController::resume, afterFirstFrame);
            // Fires each time the window is shown again, not just the first time, so
            // `mainWindowShown` has to bear repeated calls.
            connect(window, &QWindow::visibleChanged, this, [this](bool visible) {
                if (visible)
                    mainWindowShown();
            });
            // The window may already have become visible during the load, before the connection
            // above existed; without this check that first showing would be missed.
            if (window->isVisible())
                mainWindowShown();
        }
    }
}

// An empty string stands for no selection. The form without braces is one that `select` can parse
// back.
QString ZelloriApp::selectedThreadId() const {
    const std::optional<QUuid>& selection = model_->selection();
    return selection ? selection->toString(QUuid::WithoutBraces) : QString();
}

// Read from the settings at each call, and true as long as nothing has been stored.
bool ZelloriApp::showInspector() const {
    return QSettings().value(showInspectorKey, true).toBool();
}

void ZelloriApp::setShowInspector(bool show) {
    // Compares with the effective value: setting true while nothing is stored neither writes nor
    // signals.
    if (show == showInspector())
        return;
    QSettings().setValue(showInspectorKey, show);
    emit showInspectorChanged();
}

QString ZelloriApp::reasoningEffort() const {
    return QSettings().value(reasoningEffortKey, QStringLiteral("default")).toString();
}

void ZelloriApp::setReasoningEffort(const QString& effort) {
    if (effort == reasoningEffort())
        return;
    // Stored before the signal, so that whoever reads the property in response gets the new value.
    // The text is kept as given, without a check against known efforts.
    QSettings().setValue(reasoningEffortKey, effort);
    emit reasoningEffortChanged();
}

QString ZelloriApp::developmentPrompt() const {
    return Development::prompt();
}

QString ZelloriApp::loginUserName() const {
    return QString::fromStdString(RemoteAccessLocalEnrollment::currentUser());
}

// Only the file's existence under the home directory counts; its content is not read here.
bool ZelloriApp::ownerApprovalsShown() {
    return QFileInfo::exists(QDir::homePath() + ownerConfigurationPath);
}

// A name that matches no engine is ignored, and no chat is created.
void ZelloriApp::newThread(const QString& engine) {
    if (const std::optional<EngineKind> kind = engineKindFromRawValue(engine))
        model_->newThread(*kind);
}

void ZelloriApp::select(const QString& threadId) {
    // Malformed text parses to a null id and is ignored, so an empty string does not clear the
    // selection.
    const QUuid id = QUuid::fromString(threadId);
    if (!id.isNull())
        model_->setSelection(id);
}

void ZelloriApp::openDevelopmentPage() {
    Development::open(*model_);
}

void ZelloriApp::checkForUpdates() {
    updater_->checkForUpdates();
}

// The result tells whether the window is visible afterwards; it is false when `start` has not
// found a main window.
bool ZelloriApp::showMainWindow() {
    if (!mainWindow_)
        return false;
    mainWindow_->show();
    mainWindow_->raise();
    mainWindow_->requestActivate();
    return mainWindow_->isVisible();
}

void ZelloriApp::showSettings() {
    // The owner's configuration may have appeared since the window was last open.
    emit ownerApprovalsShownChanged();
    emit settingsRequested();
}

void ZelloriApp::quit() {
    QCoreApplication::quit();
}

void ZelloriApp::openRemoteLoginSettings() {
    QDesktopServices::openUrl(QUrl(remoteLoginSettingsUrl));
}

void ZelloriApp::mainWindowShown() {
    // The stored run doubles as the mark that it was started, so showing the window again does not
    // begin a second one.
    if (!snapshotRun_)
        snapshotRun_ =
            Snapshot::run(model_.get(), snapshotCancellation_, [this] { showSettings(); });
    // Acts only the first time.
    updater_->start();
}

void ZelloriApp::terminate() {
    // The snapshot run works on the model, so it is cancelled before the model is shut down. The
    // updater's `prepareForRelaunch` calls the same `shutdown`, which may therefore run twice when
    // a relaunch ends in a normal quit.
    snapshotCancellation_->cancel();
    remoteAccess_->terminate();
    model_->shutdown();
}

}  // namespace zellori
