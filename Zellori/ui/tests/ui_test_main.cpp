// Runs the view tests inside a QApplication on the offscreen platform, or the one
// ZELLORI_TEST_PLATFORM names (testing/with_accessibility.sh's X server), with the app's QML
// module.
#include <gtest/gtest.h>

#include <QtQml/qqmlextensionplugin.h>
#include <QApplication>

Q_IMPORT_QML_PLUGIN(Zellori_UiPlugin)

int main(int argc, char** argv) {
    const QByteArray platform = qgetenv("ZELLORI_TEST_PLATFORM");
    qputenv("QT_QPA_PLATFORM", platform.isEmpty() ? QByteArray("offscreen") : platform);
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
