// The peer of the app start-up benchmark: the smallest Qt Quick window on the same Qt, style and
// platform, so the figures show what the app adds to Qt's own start.
#include <QApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QQuickStyle::setStyle(QStringLiteral("Fusion"));
    QQmlApplicationEngine engine;
    engine.loadData(R"(
        import QtQuick
        import QtQuick.Controls
        ApplicationWindow {
            width: 1280; height: 820; visible: true; title: "Peer"
            Label { anchors.centerIn: parent; text: "Hello" }
        })");
    return engine.rootObjects().isEmpty() ? 1 : application.exec();
}
