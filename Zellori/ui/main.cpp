// The entry of the desktop app: the owner-approval signer when asked for, never as root, else
// the windows.
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <QtQml/qqmlextensionplugin.h>
#include <QApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QSystemTrayIcon>

#include "Zellori/core/remote_access/owner_signer.h"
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

    QApplication application(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Zellori"));
    QApplication::setApplicationName(QStringLiteral("Zellori"));
    QApplication::setApplicationDisplayName(QStringLiteral("Zellori"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/qt/qml/Zellori/Ui/images/Mark.svg")));
    if (qEnvironmentVariableIsEmpty("QT_QUICK_CONTROLS_STYLE"))
        QQuickStyle::setStyle(QStringLiteral("Fusion"));

    zellori::ZelloriApp app(zellori::Snapshot::makeModel());
    QQmlApplicationEngine engine;
    app.start(engine);
    if (engine.rootObjects().isEmpty())
        return 1;
    // With a tray icon the app stays reachable after its window is closed.
    QApplication::setQuitOnLastWindowClosed(!QSystemTrayIcon::isSystemTrayAvailable());
    return application.exec();
}
