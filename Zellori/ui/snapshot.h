// The unattended snapshot mode (ZELLORI_SNAPSHOT): stage a chat, wait, then write the frames of
// the probed views as a layout file and a picture of the main or the settings window, in the
// desktop's palette or a dark one, and quit.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QCoro/QCoroTask>
#include <QMap>
#include <QPalette>
#include <QPointer>
#include <QProcessEnvironment>
#include <QRectF>
#include <QSizeF>
#include <QString>

#include "Zellori/core/async/cancellation.h"
#include "Zellori/core/chats/app_model.h"

class QQuickItem;
class QQuickWindow;

namespace zellori::Snapshot {

// What the mode's variables ask for, read once.
struct Settings {
    QString path;
    bool layout = false;
    // A busy chat is staged only in a layout run with a data directory of its own.
    bool layoutBusy = false;
    bool codex = false;
    std::optional<QSizeF> size;
    QString prompt = QStringLiteral("hello");
    bool screen = false;
    // ZELLORI_SNAPSHOT_PALETTE=dark: the windows are drawn with darkPalette().
    bool dark = false;
    // ZELLORI_SNAPSHOT_WINDOW=settings: the picture is of the settings window, shown for it.
    bool settingsWindow = false;

    // Nothing when ZELLORI_SNAPSHOT is not set.
    static std::optional<Settings> read(
        const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment());
};

// Whether ZELLORI_SNAPSHOT is set in this process.
bool isOn();

// "1280x820" as a size; nothing unless there are exactly two numbers between the "x"s.
std::optional<QSizeF> parseSize(const QString& value);

// The app's model of the chats in `dataDirectory`, over `read`, what ArchiveFile::load read of
// them: with the holding engine for every chat in a busy layout run, else the default. Comes
// before the windows are made, so a dark run sets the application's palette here.
std::unique_ptr<AppModel> makeModel(const QString& dataDirectory, ArchiveFile::LoadResult read);

// A dark desktop palette, as a dark theme gives the app: light text on dark windows.
QPalette darkPalette();

// The window as the desktop shows it: a Linux title bar, drawn in `palette`'s colours with the
// window's title and its minimize, maximize and close buttons, above the window's content.
QImage windowPicture(QQuickWindow* window, const QPalette& palette);

// The frame registry the layout probes write. A later report of a name replaces the earlier one;
// the rectangles are in the coordinates of the window's content.
void reportFrame(const QString& name, QQuickItem* item);
QMap<QString, QRectF> frames();

// The layout file: one member per frame with x, y, width and height, keys sorted, indented.
QByteArray layoutJSON(const QMap<QString, QRectF>& frames);

// The main window once it is shown, else nullptr.
QQuickWindow* mainWindow();

// Runs the mode once per process, if it is on; every error is printed as one line on standard
// output. Quits the application at the end. `showSettings` opens the settings window, which the
// app makes only when it is first asked for.
QCoro::Task<> run(QPointer<AppModel> model, CancellationToken cancellation,
                  std::function<void()> showSettings);

}  // namespace zellori::Snapshot
