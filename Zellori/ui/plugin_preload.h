// The QML plugins the main window's types load. The QML loader thread loads them one by one
// while the UI thread waits for the types; a thread of their own loads them first, on the other
// processor, so that the loader finds them loaded.
#pragma once

#include <QString>
#include <QStringList>
#include <thread>

namespace zellori {

// The plugin libraries, absolute, of the modules the window's documents import and of the
// style's, in the order the loader asks for them.
QStringList windowPluginPaths();

// Loads windowPluginPaths() on a thread that ends when they are loaded; a library missing
// from this Qt is left to the loader, which reports it. Loading one again, as the loader then
// does, only counts it.
std::jthread preloadWindowPlugins();

}  // namespace zellori
