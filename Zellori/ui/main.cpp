// The entry of the desktop app: the owner-approval signer when asked for, never as root, else
// the windows of the one app on the user's chats.
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QtQml/qqmlextensionplugin.h>
#include <QApplication>
#include <QFontDatabase>
#include <QImageReader>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickStyle>
#include <QSystemTrayIcon>

#include "Zellori/core/async/termination_signals.h"
#include "Zellori/core/chats/archive_file.h"
#include "Zellori/core/remote_access/owner_signer.h"
#include "Zellori/ui/plugin_preload.h"
#include "Zellori/ui/single_instance.h"
#include "Zellori/ui/snapshot.h"
#include "Zellori/ui/zellori_app.h"

Q_IMPORT_QML_PLUGIN(Zellori_UiPlugin)

int main(int argc, char** argv) {
    // The signer runs as root and needs no window system, so it comes before any Qt object.
    if (argc > 1 && std::strcmp(argv[1], zellori::RemoteAccessOwnerSigner::signArgument) == 0)
        return zellori::RemoteAccessOwnerSigner::runCLI(
            std::vector<std::string>(argv, argv + argc));
    if (::geteuid() == 0)
        return 1;

    // A thread's heap grows a page at a time, each step a system call that also interrupts the
    // processors running the other threads: the QML type loader made some 770 of them while the
    // window's types loaded. Each heap now starts with, and keeps when trimmed, 8 MiB of address
    // space beyond what it holds; its pages take memory only once used.
    ::mallopt(M_TOP_PAD, 8 << 20);

    // The window's QML plugins load on the other processor while this one sets up the
    // application and the engine.
    const std::jthread plugins = zellori::preloadWindowPlugins();
    QApplication application(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Zellori"));
    QApplication::setApplicationName(QStringLiteral("Zellori"));
    QApplication::setApplicationDisplayName(QStringLiteral("Zellori"));
    if (qEnvironmentVariableIsEmpty("QT_QUICK_CONTROLS_STYLE"))
        QQuickStyle::setStyle(QStringLiteral("Fusion"));

    // From here the window's types load on the QML loader thread while the icon is set and the
    // lock taken; then a thread reads the chats, and another builds the font database
    // (fontconfig's configuration and font list) and loads the image plugins (Qt Quick asks the
    // image reader for every format it reads when it loads the first icon), both of which the
    // window's first text and icon would otherwise do on the UI thread. The windows are made
    // once the types and the chats are there. The app outlives the engine and so its windows.
    std::unique_ptr<zellori::ZelloriApp> app;
    QQmlApplicationEngine engine;
    const QQmlComponent windowTypesLoading(&engine, zellori::ZelloriApp::mainWindowUrl(),
                                           QQmlComponent::Asynchronous);
    const std::future<void> desktopResources = std::async(std::launch::async, [] {
        QFontDatabase::families();
        QImageReader::supportedImageFormats();
    });

    // The tray shows the same icon; the desktop entry's name lets a Wayland compositor match the
    // window to the icon it installs.
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/qt/qml/Zellori/Ui/images/AppIcon.svg")));
    QGuiApplication::setDesktopFileName(QStringLiteral("com.brannoc.zellori"));

    // Only one app writes the chats: a second start (the login item and a click in the menu)
    // brings the first one's window forward and leaves. A snapshot run writes them too, so it
    // takes the lock as well, but it fails rather than hand over: its pictures would be of
    // another app's window.
    const QString dataDirectory = zellori::defaultDataDirectory();
    zellori::SingleInstance instance(dataDirectory);
    switch (instance.start(/*handOver=*/!zellori::Snapshot::isOn())) {
        case zellori::SingleInstance::Outcome::first:
            break;
        case zellori::SingleInstance::Outcome::handedOver:
            return 0;
        case zellori::SingleInstance::Outcome::elsewhere:
            std::fprintf(stderr, "%s\n", qPrintable(instance.error()));
            return 1;
        case zellori::SingleInstance::Outcome::unlocked:
            // No lock where the chats are kept (the folder is unusable): the app runs as before,
            // and its window tells why the chats cannot be saved.
            std::fprintf(stderr, "%s\n", qPrintable(instance.error()));
            break;
    }

    std::future<zellori::ArchiveFile::LoadResult> read =
        std::async(std::launch::async,
                   [&dataDirectory] { return zellori::ArchiveFile(dataDirectory).load(); });
    // Waits for the types: the loader thread calls on this one while it loads them (the plugins'
    // set-up of the engine), which a wait for the chats here would hold up.
    const QQmlComponent windowTypes(&engine, zellori::ZelloriApp::mainWindowUrl());
    // A chat's transcript is made only for a chat with messages, and its types load with it; they
    // load ahead here, while the window is made, so that a start on such a chat finds them loaded.
    const QQmlComponent transcriptTypesLoading(&engine, zellori::ZelloriApp::transcriptUrl(),
                                               QQmlComponent::Asynchronous);
    app = std::make_unique<zellori::ZelloriApp>(
        zellori::Snapshot::makeModel(dataDirectory, read.get()));
    instance.showWindow = [&app] { return app->showMainWindow(); };
    app->start(engine);
    if (engine.rootObjects().isEmpty())
        return 1;
    // With a tray icon the app stays reachable after its window is closed.
    QApplication::setQuitOnLastWindowClosed(!QSystemTrayIcon::isSystemTrayAvailable());
    // A logout or a Ctrl+C quits as the menu's Quit does, after the last save.
    zellori::quitOnTerminationSignals(application);
    return application.exec();
}
