#include <QtQml/qqmlextensionplugin.h>
#include <QApplication>
#include <QQmlApplicationEngine>

Q_IMPORT_QML_PLUGIN(Zellori_UiPlugin)

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QQmlApplicationEngine engine;
    engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Zellori/Ui/qml/Main.qml")));
    return application.exec();
}
