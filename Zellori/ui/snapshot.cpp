// The unattended snapshot mode.
#include "Zellori/ui/snapshot.h"

#include <chrono>
#include <cstdio>

#include <QBuffer>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPainter>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSaveFile>
#include <QScreen>
#include <nlohmann/json.hpp>

#include "Zellori/ui/layout_holding_engine.h"

namespace zellori::Snapshot {
namespace {

using namespace std::chrono_literals;

// Counted in device-independent pixels: windowPicture() multiplies it by the window's pixel ratio,
// so at ratio 2 the bar takes 76 rows of the picture.
constexpr int titleBarHeight = 38;
// The timeout text in stageAndCapture() spells out 300 seconds, so the two have to change
// together.
constexpr auto turnTimeout = 300s;

// `rect` is the frame as last reported; `item` lets frames() measure again. The pointer is a
// QPointer, so it turns null when QML destroys the item and the entry falls back to `rect` instead
// of dangling.
struct Frame {
    QPointer<QQuickItem> item;
    QRectF rect;
};

// Made on first use and kept until the process ends, so frames outlive the items that reported
// them.
QMap<QString, Frame>& registry() {
    static QMap<QString, Frame> frames;
    return frames;
}

// Set by run() before it first waits, so that a second call returns at once, even while the first
// is still staging.
bool started = false;

// The QML content item of the window, below its menu bar.
QQuickItem* contentView(QQuickWindow* window) {
    // Read through the property system because an ApplicationWindow has a "contentItem" of its
    // own, which leaves out the menu bar; the C++ accessor of QQuickWindow would give the root
    // item of the whole window.
    return window ? window->property("contentItem").value<QQuickItem*>() : nullptr;
}

// Maps the item's own rectangle, from (0, 0) to its size, into the content item, so that a menu
// bar does not shift the frames. An item without a window or content item gets scene coordinates
// instead.
QRectF frameOf(QQuickItem* item) {
    QQuickItem* content = item->window() ? contentView(item->window()) : nullptr;
    const QRectF bounds(0, 0, item->width(), item->height());
    return content ? item->mapRectToItem(content, bounds) : item->mapRectToScene(bounds);
}

// Flushed at once, since standard output is buffered when it goes to a pipe or a file.
void report(const QString& line) {
    std::fprintf(stdout, "Snapshot error: %s\n", line.toLocal8Bit().constData());
    std::fflush(stdout);
}

QString couldNotSave(const QString& path) {
    return QStringLiteral("The file \u201C%1\u201D couldn\u2019t be saved.")
        .arg(QFileInfo(path).fileName());
}

// Writes `data` in place of `path`; the error's text when that fails.
std::optional<QString> writeFile(const QString& path, const QByteArray& data) {
    // QSaveFile writes to a temporary file and renames it over `path` only in commit(). A failed
    // open, a short write or a failed commit therefore leaves an earlier file at `path` as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size() || !file.commit())
        return couldNotSave(path) + QLatin1Char(' ') + file.errorString();
    return std::nullopt;
}

// Draws the title bar's minimize, maximize and close buttons, right to left from `right`: a
// round button each, the close one filled, with its glyph in lines.
void drawWindowButtons(QPainter& painter, qreal right, qreal middle, qreal ratio,
                       const QPalette& palette) {
    // Lengths are scaled by hand because the painter works in the picture's device pixels. At
    // ratio 1 with `right` at 792, the centres lie at 781, 751 and 721: a radius of 11 in from the
    // edge, then steps of 30, a diameter of 22 and a gap of 8.
    const qreal radius = 11 * ratio;
    const qreal glyph = 4 * ratio;
    QColor fill = palette.color(QPalette::WindowText);
    fill.setAlphaF(0.1);
    for (int button = 0; button < 3; ++button) {
        const QPointF centre(right - radius - button * (2 * radius + 8 * ratio), middle);
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        painter.drawEllipse(centre, radius, radius);
        // The circle is filled without an outline and the glyph outlined without a fill, so pen
        // and brush are swapped on every pass; a brush left set would fill the maximize square.
        painter.setPen(QPen(palette.color(QPalette::WindowText), 1.2 * ratio));
        painter.setBrush(Qt::NoBrush);
        if (button == 0) {
            painter.drawLine(centre + QPointF(-glyph, -glyph), centre + QPointF(glyph, glyph));
            painter.drawLine(centre + QPointF(-glyph, glyph), centre + QPointF(glyph, -glyph));
        } else if (button == 1) {
            painter.drawRect(QRectF(centre - QPointF(glyph, glyph), QSizeF(2 * glyph, 2 * glyph)));
        } else {
            painter.drawLine(centre + QPointF(-glyph, glyph), centre + QPointF(glyph, glyph));
        }
    }
}

// The picture of the chosen window at `path`: drawn from its scene, or taken from the screen.
std::optional<QString> writePicture(QQuickWindow* window, const Settings& settings) {
    QImage picture;
    if (settings.screen) {
        QScreen* screen = window->screen();
        picture = screen ? screen->grabWindow(window->winId()).toImage() : QImage();
        if (picture.isNull())
            return couldNotSave(settings.path);
    } else {
        picture = windowPicture(window, QGuiApplication::palette());
        if (picture.isNull())
            return std::nullopt;
    }
    // Encoded in memory first, so that an encoding failure never touches the file and writeFile()
    // can replace it in one step.
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!picture.save(&buffer, "PNG"))
        return std::nullopt;
    return writeFile(settings.path, png);
}

// The app's settings window, shown or not, else nullptr.
QQuickWindow* settingsWindow() {
    for (QWindow* window : QGuiApplication::topLevelWindows()) {
        auto* quickWindow = qobject_cast<QQuickWindow*>(window);
        if (quickWindow && quickWindow->objectName() == "settings")
            return quickWindow;
    }
    return nullptr;
}

// Writes the layout file first and the picture second; when the layout file fails, no picture is
// made. Errors are printed here, not returned to the caller.
void capture(const Settings& settings) {
    QQuickWindow* window = mainWindow();
    // The viewport is the main window's content area, even when the picture is of the settings
    // window. It is stored without an item, so frames() gives this rectangle back unchanged.
    if (QQuickItem* content = contentView(window))
        registry()[QStringLiteral("viewport")] = {
            nullptr, QRectF(0, 0, content->width(), content->height())};
    // The suffix is added to the whole path: "shot.png" gets its frames in "shot.png.layout.json".
    if (auto error =
            writeFile(settings.path + QStringLiteral(".layout.json"), layoutJSON(frames()))) {
        report(*error);
        return;
    }
    window = settings.settingsWindow ? settingsWindow() : mainWindow();
    if (!window || !contentView(window))
        return;
    if (auto error = writePicture(window, settings))
        report(*error);
}

// `size` is meant for the content, so the height the window spends outside it, such as a menu bar,
// is added. With a window 850 high and content 820 high, a request for 1280x700 resizes the window
// to 1280x730.
void setContentSize(QQuickWindow* window, QSizeF size) {
    QQuickItem* content = contentView(window);
    const qreal extra = content ? window->height() - content->height() : 0;
    window->resize(qRound(size.width()), qRound(size.height() + extra));
}

// The first chat of the engine in the model's order; nothing when there is none.
std::optional<QUuid> chatOf(const AppModel& model, EngineKind kind) {
    for (const ChatThread& thread : model.threads()) {
        if (thread.engine == kind)
            return thread.id;
    }
    return std::nullopt;
}

// `before` is the message count taken ahead of the send, so replies from earlier turns do not
// count. Being idle is not enough: a new assistant message must be there too, which keeps a turn
// that has produced nothing from passing as done.
bool turnDone(const AppModel& model, const QUuid& id, qsizetype before) {
    const ChatThread* thread = model.thread(id);
    if (!thread || model.isBusy(id))
        return false;
    for (qsizetype i = before; i < thread->messages.size(); ++i) {
        if (thread->messages[i].role == Message::Role::assistant)
            return true;
    }
    return false;
}

// Runs the staging and the capture; an error's text when the run failed.
QCoro::Task<std::optional<QString>> stageAndCapture(QPointer<AppModel> model,
                                                    CancellationToken cancellation,
                                                    Settings settings,
                                                    std::function<void()> showSettings) {
    const QString cancelled = QStringLiteral("The snapshot was cancelled.");
    // Polls, since the run can begin before the main window is visible.
    while (!mainWindow()) {
        if (!co_await sleepUnlessCancelled(cancellation, 50ms))
            co_return cancelled;
    }
    // The model is held by a QPointer and may be destroyed during any wait, so it is tested again
    // after one before it is used.
    if (!model)
        co_return cancelled;
    const std::optional<QUuid> id =
        chatOf(*model, settings.codex ? EngineKind::codex : EngineKind::claude);
    // With no chat of the chosen engine there is nothing to stage: the run ends without an error
    // and run() still quits the app.
    if (!id)
        co_return std::nullopt;
    // send() below is given no chat id, unlike setRubric() and setDraft(), so the chat is selected
    // first.
    model->setSelection(*id);
    model->save();
    if (settings.size)
        setContentSize(mainWindow(), *settings.size);

    // A plain layout run sends nothing and goes straight to the final pause. The busy one sends a
    // message but does not wait for its turn, because the picture is to show the chat while it is
    // still running.
    if (settings.layout) {
        if (settings.layoutBusy) {
            model->setRubric(QStringLiteral("Offline layout goal"), true, *id);
            model->send(QStringLiteral("Offline busy layout fixture"));
            model->setDraft(QStringLiteral("Interrupting instructions"), *id);
        }
    } else {
        // Taken before send(), which turnDone() depends on. With 4 messages here, the search for a
        // reply starts at index 4.
        const qsizetype before = model->thread(*id)->messages.size();
        model->send(settings.prompt);
        const QDeadlineTimer deadline(turnTimeout);
        while (!model || !turnDone(*model, *id, before)) {
            if (deadline.hasExpired()) {
                co_return QStringLiteral(
                    "Error Domain=Zellori.Snapshot Code=1 \"Timed out waiting for the snapshot "
                    "turn after 300 seconds.\"");
            }
            // The sleep comes first in the test, so the model is checked after the wait, in which
            // it may have gone.
            if (!co_await sleepUnlessCancelled(cancellation, 100ms) || !model)
                co_return cancelled;
        }
    }
    // Opened before the pause below, which also gives this window time to appear and draw.
    if (settings.settingsWindow)
        showSettings();
    // Every kind of run waits here, so that the new size, the selection and the staged messages
    // reach the screen before the frames are read.
    if (!co_await sleepUnlessCancelled(cancellation, 2s))
        co_return cancelled;
    // Its failures are already printed by capture(), so the run returns no error for them.
    capture(settings);
    co_return std::nullopt;
}

}  // namespace

// The presence of ZELLORI_SNAPSHOT turns the mode on and its value is the picture's path. The
// switches compare with one exact word, so a value like "true" for ZELLORI_SNAPSHOT_SCREEN leaves
// it off.
std::optional<Settings> Settings::read(const QProcessEnvironment& environment) {
    if (!environment.contains(QStringLiteral("ZELLORI_SNAPSHOT")))
        return std::nullopt;
    Settings settings;
    settings.path = environment.value(QStringLiteral("ZELLORI_SNAPSHOT"));
    settings.layout = environment.value(QStringLiteral("ZELLORI_SNAPSHOT_MODE")) == "layout";
    // All three conditions are needed, since the busy staging writes a goal, a message and a draft
    // into a chat.
    settings.layoutBusy = settings.layout &&
                          environment.value(QStringLiteral("ZELLORI_LAYOUT_BUSY")) == "1" &&
                          environment.contains(QStringLiteral("ZELLORI_DATA_DIR"));
    settings.codex = environment.value(QStringLiteral("ZELLORI_SNAPSHOT_ENGINE")) == "codex";
    // A value parseSize() rejects leaves the size unset, and the window then keeps its own.
    if (environment.contains(QStringLiteral("ZELLORI_SNAPSHOT_SIZE")))
        settings.size = parseSize(environment.value(QStringLiteral("ZELLORI_SNAPSHOT_SIZE")));
    // Tested for presence so that the default prompt stays when the variable is missing.
    if (environment.contains(QStringLiteral("ZELLORI_SNAPSHOT_PROMPT")))
        settings.prompt = environment.value(QStringLiteral("ZELLORI_SNAPSHOT_PROMPT"));
    settings.screen = environment.value(QStringLiteral("ZELLORI_SNAPSHOT_SCREEN")) == "1";
    settings.dark = environment.value(QStringLiteral("ZELLORI_SNAPSHOT_PALETTE")) == "dark";
    settings.settingsWindow =
        environment.value(QStringLiteral("ZELLORI_SNAPSHOT_WINDOW")) == "settings";
    return settings;
}

// Looked up once and remembered: a change to the environment after the first call is not seen
// here, while Settings::read() looks again each time.
bool isOn() {
    static const bool on = qEnvironmentVariableIsSet("ZELLORI_SNAPSHOT");
    return on;
}

// Empty pieces are dropped before counting. "1280x820" gives 1280 and 820; "1280" has one piece
// and "1280x820x2" three, so both give nothing, as does "1280xtall", whose second piece is no
// number.
std::optional<QSizeF> parseSize(const QString& value) {
    const QStringList pieces = value.split(QLatin1Char('x'), Qt::SkipEmptyParts);
    if (pieces.size() != 2)
        return std::nullopt;
    bool widthOK = false;
    bool heightOK = false;
    const double width = pieces[0].toDouble(&widthOK);
    const double height = pieces[1].toDouble(&heightOK);
    if (!widthOK || !heightOK)
        return std::nullopt;
    return QSizeF(width, height);
}

// `read` and the factory are moved into the model. The factory stays empty except in a busy layout
// run, where each call makes a new holding engine whatever the engine kind.
std::unique_ptr<AppModel> makeModel(const QString& dataDirectory, ArchiveFile::LoadResult read) {
    const std::optional<Settings> settings = Settings::read();
    if (settings && settings->dark)
        QGuiApplication::setPalette(darkPalette());
    AppModel::EngineFactory engineFactory;
    if (settings && settings->layoutBusy)
        engineFactory = [](EngineKind, QUuid) { return std::make_shared<LayoutHoldingEngine>(); };
    return std::make_unique<AppModel>(dataDirectory, std::move(engineFactory), std::move(read));
}

QPalette darkPalette() {
    const QColor window(0x30, 0x30, 0x30);
    const QColor base(0x24, 0x24, 0x24);
    const QColor text(0xEE, 0xEE, 0xEE);
    // The arguments are, in order: window text, button, light, dark, mid, text, bright text, base
    // and window. The shades follow from the window colour: its 48 per channel becomes 72 for
    // light and 24 for dark.
    QPalette palette(text, window, window.lighter(150), window.darker(200), window.darker(130),
                     text, Qt::white, base, window);
    // The constructor has no arguments for the roles from here on, so they are set one by one.
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::Midlight, window.lighter(125));
    palette.setColor(QPalette::AlternateBase, window);
    palette.setColor(QPalette::ToolTipBase, base);
    palette.setColor(QPalette::ToolTipText, text);
    palette.setColor(QPalette::PlaceholderText, QColor(0xA8, 0xA8, 0xA8));
    palette.setColor(QPalette::Highlight, QColor(0x35, 0x84, 0xE4));
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::Link, QColor(0x78, 0xAE, 0xED));
    palette.setColor(QPalette::LinkVisited, QColor(0xC0, 0x97, 0xF0));
    // Has to come last: setColor() without a group writes the disabled group as well, so an
    // earlier override for ButtonText would be lost.
    for (const QPalette::ColorRole role :
         {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        palette.setColor(QPalette::Disabled, role, QColor(0x80, 0x80, 0x80));
    return palette;
}

// Gives a null image when the window's scene cannot be grabbed, which writePicture() tests for.
QImage windowPicture(QQuickWindow* window, const QPalette& palette) {
    const QImage content = window->grabWindow();
    if (content.isNull())
        return {};
    // The grabbed image counts device pixels, so the bar's height, font, margins and buttons are
    // all multiplied by this ratio to match it.
    const qreal ratio = content.devicePixelRatio();
    const int bar = qRound(titleBarHeight * ratio);
    QImage picture(content.width(), content.height() + bar, QImage::Format_ARGB32_Premultiplied);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor barColour = palette.color(QPalette::Window).darker(106);
    painter.fillRect(QRect(0, 0, picture.width(), bar), barColour);
    painter.setPen(barColour.darker(130));
    painter.drawLine(0, bar - 1, picture.width(), bar - 1);
    drawWindowButtons(painter, picture.width() - 8 * ratio, bar / 2.0, ratio, palette);
    QFont font = QGuiApplication::font();
    font.setBold(true);
    font.setPixelSize(qRound(13 * ratio));
    painter.setFont(font);
    painter.setPen(palette.color(QPalette::WindowText));
    // Centred over the full width of the bar, not over the space left of the buttons.
    painter.drawText(QRect(0, 0, picture.width(), bar), Qt::AlignCenter, window->title());
    painter.drawImage(0, bar, content);
    return picture;
}

// Measures now and keeps the item as well, so that frames() has a rectangle to fall back on once
// the item is hidden or gone.
void reportFrame(const QString& name, QQuickItem* item) {
    registry()[name] = {item, frameOf(item)};
}

QMap<QString, QRectF> frames() {
    QMap<QString, QRectF> frames;
    for (auto entry = registry().cbegin(); entry != registry().cend(); ++entry) {
        // A view still on screen may have moved with its ancestors since it last reported.
        QQuickItem* item = entry->item;
        // An item that is hidden, destroyed or out of its window can no longer be measured
        // usefully and keeps its last reported rectangle, as does an entry stored without an item.
        frames.insert(entry.key(),
                      item && item->isVisible() && item->window() ? frameOf(item) : entry->rect);
    }
    return frames;
}

QByteArray layoutJSON(const QMap<QString, QRectF>& frames) {
    // Started as an object so that no frames give "{}" and not "null". The library sorts the keys
    // of inner objects too, so each frame is written as height, width, x, y, whatever the order
    // below.
    nlohmann::json layout = nlohmann::json::object();
    for (auto frame = frames.cbegin(); frame != frames.cend(); ++frame) {
        layout[frame.key().toStdString()] = {{"x", frame->x()},
                                             {"y", frame->y()},
                                             {"width", frame->width()},
                                             {"height", frame->height()}};
    }
    return QByteArray::fromStdString(layout.dump(2));
}

// Both the name and visibility count, as does having a content item, so the staging loop can use a
// non-null result as its sign that the window is ready.
QQuickWindow* mainWindow() {
    for (QWindow* window : QGuiApplication::topLevelWindows()) {
        auto* quickWindow = qobject_cast<QQuickWindow*>(window);
        if (quickWindow && quickWindow->isVisible() && quickWindow->objectName() == "main" &&
            contentView(quickWindow))
            return quickWindow;
    }
    return nullptr;
}

QCoro::Task<> run(QPointer<AppModel> model, CancellationToken cancellation,
                  std::function<void()> showSettings) {
    const std::optional<Settings> settings = Settings::read();
    if (!settings || started)
        co_return;
    // Set ahead of the co_await: the coroutine gives up control there, and another call could
    // otherwise start a second staging.
    started = true;
    if (std::optional<QString> error =
            co_await stageAndCapture(model, cancellation, *settings, std::move(showSettings)))
        report(*error);
    // Through the event loop: a run with no chat to stage ends before the loop has started,
    // when a direct quit would do nothing.
    QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit,
                              Qt::QueuedConnection);
}

}  // namespace zellori::Snapshot
