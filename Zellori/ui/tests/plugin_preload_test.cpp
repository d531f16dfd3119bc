// The preloaded plugins against what the loader loads for the main window's types: a plugin
// the loader needs that the list leaves out would load on the loader thread again, and a listed
// one that no longer exists would mean the list is out of date.
#include <gtest/gtest.h>

#include <link.h>

#include <set>
#include <string>

#include <QFileInfo>
#include <QLibraryInfo>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickStyle>

#include "Zellori/ui/plugin_preload.h"
#include "Zellori/ui/zellori_app.h"

namespace zellori {
namespace {

// The libraries in Qt's QML folder that this process has loaded.
std::set<std::string> loadedQmlPlugins() {
    std::set<std::string> plugins;
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            const QString path =
                QFileInfo(QString::fromLocal8Bit(info->dlpi_name)).canonicalFilePath();
            if (path.startsWith(QLibraryInfo::path(QLibraryInfo::QmlImportsPath) + u'/'))
                static_cast<std::set<std::string>*>(data)->insert(path.toStdString());
            return 0;
        },
        &plugins);
    return plugins;
}

TEST(WindowPluginPreload, LoadsEveryQmlPluginTheMainWindowsTypesLoadAndNoOther) {
    ASSERT_TRUE(loadedQmlPlugins().empty());
    std::set<std::string> listed;
    for (const QString& path : windowPluginPaths()) {
        EXPECT_TRUE(QFileInfo::exists(path)) << path.toStdString();
        listed.insert(QFileInfo(path).canonicalFilePath().toStdString());
    }

    preloadWindowPlugins().join();
    EXPECT_EQ(loadedQmlPlugins(), listed);

    // As the app starts.
    QQuickStyle::setStyle(QStringLiteral("Fusion"));
    QQmlEngine engine;
    const QQmlComponent types(&engine, ZelloriApp::mainWindowUrl());
    ASSERT_TRUE(types.isReady()) << types.errorString().toStdString();
    EXPECT_EQ(loadedQmlPlugins(), listed);
}

}  // namespace
}  // namespace zellori
