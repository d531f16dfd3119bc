#include "Zellori/ui/plugin_preload.h"

#include <dlfcn.h>

#include <QLibraryInfo>

namespace zellori {

QStringList windowPluginPaths() {
    // Relative to Qt's QML folder. The Fusion style takes what it lacks from the Basic one.
    static const char* const plugins[] = {
        "QtQml/WorkerScript/libworkerscriptplugin.so",
        "QtQuick/Controls/libqtquickcontrols2plugin.so",
        "QtQuick/Controls/Fusion/libqtquickcontrols2fusionstyleplugin.so",
        "QtQuick/Controls/Basic/libqtquickcontrols2basicstyleplugin.so",
        "QtQuick/Controls/impl/libqtquickcontrols2implplugin.so",
        "QtQuick/Templates/libqtquicktemplates2plugin.so",
        "QtQuick/Layouts/libqquicklayoutsplugin.so",
        "QtQuick/Window/libquickwindowplugin.so",
        "QtQuick/Controls/Fusion/impl/libqtquickcontrols2fusionstyleimplplugin.so",
    };
    const QString folder = QLibraryInfo::path(QLibraryInfo::QmlImportsPath) + u'/';
    QStringList paths;
    for (const char* plugin : plugins)
        paths.append(folder + QLatin1String(plugin));
    return paths;
}

std::jthread preloadWindowPlugins() {
    return std::jthread([paths = windowPluginPaths()] {
        // Every symbol bound here, so that none is looked up on first use on the UI thread.
        for (const QString& path : paths)
            ::dlopen(path.toLocal8Bit().constData(), RTLD_NOW);
    });
}

}  // namespace zellori
