// Every view as a screen reader and a keyboard meet it, through Qt's accessibility interface: each
// item the keyboard reaches has a name and a role, Tab goes sidebar → transcript → composer, the
// tray menu reads by name; and text and symbols stay legible in the light and the dark palette.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <QAccessible>
#include <QBuffer>
#include <QGuiApplication>
#include <QJSValue>
#include <QMenu>
#include <QPalette>
#include <QProcess>
#include <QQmlComponent>
#include <QQmlListReference>
#include <QQuickItem>
#include <QSet>
#include <QStandardPaths>
#include <QTest>
#include <nlohmann/json.hpp>

#include "Zellori/ui/snapshot.h"
#include "Zellori/ui/symbol_image_provider.h"
#include "Zellori/ui/tests/qml_fixture.h"
#include "Zellori/ui/zellori_app.h"
#include "Zellori/ui/zellori_menu.h"
#include "testing/scripted_engine.h"
#include "testing/temporary_directory.h"

namespace zellori {
namespace {

using testing::QmlFixture;
using testing::ScriptedEngine;
using testing::ScriptedTurn;

// What a failure names an item by.
std::string describe(QQuickItem* item) {
    return std::string(item->metaObject()->className()) + " \"" + item->objectName().toStdString() +
           "\"";
}

QList<QQuickItem*> shownItems(QQuickItem* root) {
    QList<QQuickItem*> items;
    if (!root->isVisible())
        return items;
    items << root;
    for (QQuickItem* child : root->childItems())
        items << shownItems(child);
    return items;
}

bool reachedByTab(QQuickItem* item) {
    return item->isVisible() && item->isEnabled() && item->activeFocusOnTab();
}

// Every item Tab reaches under `root` has a role and a name a screen reader can say.
void expectNamed(QQuickItem* root) {
    int reached = 0;
    for (QQuickItem* item : shownItems(root)) {
        if (!reachedByTab(item))
            continue;
        ++reached;
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(item);
        ASSERT_NE(accessible, nullptr) << describe(item) << " is not accessible";
        EXPECT_NE(accessible->role(), QAccessible::NoRole) << describe(item);
        EXPECT_NE(accessible->role(), QAccessible::Client) << describe(item);
        EXPECT_FALSE(accessible->text(QAccessible::Name).trimmed().isEmpty())
            << describe(item) << " has no name";
    }
    EXPECT_GT(reached, 0) << "nothing to reach";
}

// WCAG's relative luminance and contrast ratio.
double luminance(const QColor& colour) {
    const auto linear = [](double value) {
        return value <= 0.04045 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(colour.redF()) + 0.7152 * linear(colour.greenF()) +
           0.0722 * linear(colour.blueF());
}

double contrast(const QColor& a, const QColor& b) {
    const double lighter = std::max(luminance(a), luminance(b));
    const double darker = std::min(luminance(a), luminance(b));
    return (lighter + 0.05) / (darker + 0.05);
}

// `top` drawn over the opaque `bottom`.
QColor over(const QColor& top, const QColor& bottom) {
    const double alpha = top.alphaF();
    return QColor::fromRgbF(float(top.redF() * alpha + bottom.redF() * (1 - alpha)),
                            float(top.greenF() * alpha + bottom.greenF() * (1 - alpha)),
                            float(top.blueF() * alpha + bottom.blueF() * (1 - alpha)));
}

QColor paletteColour(QObject* item, const char* role) {
    auto* palette = item->property("palette").value<QObject*>();
    return palette ? palette->property(role).value<QColor>() : QColor();
}

// What a rectangle paints: its gradient's stops, else its colour.
QList<QColor> painted(QQuickItem* rectangle) {
    const QJSValue gradient = rectangle->property("gradient").value<QJSValue>();
    if (QObject* object = gradient.toQObject()) {
        QList<QColor> stops;
        QQmlListReference list(object, "stops");
        for (qsizetype i = 0; i < list.count(); ++i)
            stops << list.at(i)->property("color").value<QColor>();
        return stops;
    }
    return {rectangle->property("color").value<QColor>()};
}

bool within(QQuickItem* item, QQuickItem* ancestor) {
    for (; item; item = item->parentItem()) {
        if (item == ancestor)
            return true;
    }
    return false;
}

// The colours one ancestor paints behind `item`: its own rectangle, or the background of a
// control `item` sits in; empty when it paints nothing there.
QList<QColor> layerBehind(QQuickItem* ancestor, QQuickItem* item) {
    if (ancestor->inherits("QQuickRectangle"))
        return painted(ancestor);
    auto* background = ancestor->property("background").value<QQuickItem*>();
    if (!background || !background->isVisible() || within(item, background))
        return {};
    if (background->inherits("QQuickRectangle"))
        return painted(background);
    // A style's panel: Fusion paints buttons and combo boxes in the button colour, or the
    // highlight for a default button.
    const bool button =
        ancestor->inherits("QQuickAbstractButton") || ancestor->inherits("QQuickComboBox");
    if (!button || ancestor->property("flat").toBool())
        return {};
    return {paletteColour(ancestor,
                          ancestor->property("highlighted").toBool() ? "highlight" : "button")};
}

// Every colour `item` may stand on: its ancestors' layers composed over the window's colour.
QList<QColor> backgroundsOf(QQuickItem* item, QQuickItem* root) {
    QList<QList<QColor>> layers;
    for (QQuickItem* ancestor = item->parentItem(); ancestor; ancestor = ancestor->parentItem()) {
        QList<QColor> layer = layerBehind(ancestor, item);
        layer.removeIf([](const QColor& colour) { return colour.alpha() == 0; });
        if (layer.isEmpty())
            continue;
        layers.prepend(layer);
        if (std::all_of(layer.begin(), layer.end(),
                        [](const QColor& colour) { return colour.alpha() == 255; }))
            break;
    }
    QList<QColor> backgrounds = {paletteColour(root, "window")};
    for (const QList<QColor>& layer : layers) {
        QList<QColor> composed;
        for (const QColor& bottom : backgrounds) {
            for (const QColor& top : layer)
                composed << over(top, bottom);
        }
        backgrounds = composed;
    }
    return backgrounds;
}

double shownOpacity(QQuickItem* item) {
    double opacity = 1;
    for (; item; item = item->parentItem())
        opacity *= item->opacity();
    return opacity;
}

// Each shown text and tinted symbol under `root` stands out from everything behind it by at
// least 3 to 1; a disabled control's text is exempt, as it is meant to recede.
void expectLegible(QQuickItem* root) {
    int checked = 0;
    for (QQuickItem* item : shownItems(root)) {
        const bool text = item->inherits("QQuickText") || item->inherits("QQuickTextEdit") ||
                          item->inherits("QQuickTextInput");
        // The views' symbols, and the icons the style draws in buttons.
        const bool symbol = item->inherits("QQuickIconImage") ||
                            (item->inherits("QQuickImage") && item->property("symbol").isValid());
        if ((!text && !symbol) || !item->isEnabled() || shownOpacity(item) == 0)
            continue;
        if (text && item->property("text").toString().trimmed().isEmpty())
            continue;
        if (symbol && item->property("source").toUrl().isEmpty())
            continue;
        QColor colour = item->property("color").value<QColor>();
        // An untinted symbol keeps the dark grey its file is drawn in.
        if (symbol && colour.alpha() == 0)
            colour = QColor(0x2E, 0x34, 0x36);
        ++checked;
        for (const QColor& background : backgroundsOf(item, root)) {
            const QColor drawn = over(colour, background);
            EXPECT_GE(contrast(drawn, background), 3.0)
                << describe(item) << " \"" << item->property("text").toString().toStdString()
                << "\" in " << colour.name(QColor::HexArgb).toStdString() << " on "
                << background.name().toStdString();
        }
    }
    EXPECT_GT(checked, 0) << "nothing to read";
}

Page pageWithEverything() {
    QImage image(40, 30, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return {"https://shop.example/cart",
            "# Cart\n\nTwo items, [details](https://shop.example/).\n\n- one\n- two",
            {{"search", Control::Kind::query, R"({"type":"object"})"},
             {"add_to_cart", Control::Kind::mutation, "{}"}},
            {{"image/png", QString::fromLatin1(png.toBase64())}}};
}

// The scenes the views are checked in: each view of every window, with its dialogs open.
const char* const scenes[] = {"chat",          "controls",     "new-chat",       "settings",
                              "enable-dialog", "owner-device", "owner-decision", "update-dialog"};

// The app with its main window, in the desktop's palette or the dark one.
class AppWindows {
public:
    explicit AppWindows(bool dark) {
        QStandardPaths::setTestModeEnabled(true);
        static const QPalette desktop = QGuiApplication::palette();
        QGuiApplication::setPalette(dark ? Snapshot::darkPalette() : desktop);
    }

    ~AppWindows() {
        row_.reset();
        main_.reset();
        fixture_.reset();
        if (app_) {
            app_->model().shutdown();
            testing::waitUntil([&] { return app_->model().busyThreadIds().isEmpty(); });
        }
        app_.reset();
        QGuiApplication::setPalette(QPalette());
    }

    // The app over chats whose first turn calls the tool, opens a page and answers; later
    // turns stay open until stopped.
    QQuickWindow* openMain() {
        const QString data = QString::fromStdString((directory_.path() / "data").string());
        app_ =
            std::make_unique<ZelloriApp>(
                std::make_unique<
                    AppModel>(data,
                              [](EngineKind kind, QUuid id) -> std::shared_ptr<Engine> {
                                  return std::make_shared<ScriptedEngine>(kind, id,
                                                                          [](const QString&,
                                                                             int index) {
                                                                              ScriptedTurn turn;
                                                                              if (index > 0) {
                                                                                  turn.endless =
                                                                                      true;
                                                                                  return turn;
                                                                              }
                                                                              turn.events << ToolCall{"zellori", R"({"command":"go zellori://home/"})"}
                                << PageChange{pageWithEverything()}
                                << AssistantText{"Here is **the cart**.\n\n```sh\nls\n```"};
                                                                              return turn;
                                                                          });
                              }));
        fixture_ = std::make_unique<QmlFixture>();
        QQmlComponent component(&fixture_->engine(), ZelloriApp::mainWindowUrl());
        main_.reset(qobject_cast<QQuickWindow*>(component.create()));
        EXPECT_NE(main_, nullptr) << component.errorString().toStdString();
        if (!main_)
            return nullptr;
        main_->requestActivate();
        QmlFixture::settle();
        return main_.get();
    }

    // The selected chat with a message of every kind, and its page.
    void fillChat() {
        AppModel& model = app_->model();
        model.send(QStringLiteral("Open the cart"));
        EXPECT_TRUE(testing::waitUntil([&] { return !model.isBusy(*model.selection()); }));
        model.send(QStringLiteral("And then?"));
        model.stop(*model.selection());
        EXPECT_TRUE(testing::waitUntil([&] { return !model.isBusy(*model.selection()); }));
        QmlFixture::settle();
    }

    // A window the main window opens, such as "settings", shown.
    QQuickWindow* openChild(const QString& name) {
        auto* child = qobject_cast<QQuickWindow*>(QmlFixture::find(main_.get(), name));
        EXPECT_NE(child, nullptr) << name.toStdString();
        if (child) {
            child->show();
            QmlFixture::settle();
        }
        return child;
    }

    static QQuickItem* item(QQuickItem* root, const QString& name) {
        auto* found = qobject_cast<QQuickItem*>(QmlFixture::find(root, name));
        EXPECT_NE(found, nullptr) << name.toStdString();
        return found;
    }

    static void click(QQuickItem* item) {
        ASSERT_NE(item, nullptr);
        QTest::mouseClick(
            item->window(), Qt::LeftButton, {},
            item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint());
        QmlFixture::settle();
    }

    // The content of the window that shows `scene`, set up for it.
    QQuickItem* open(const std::string& scene) {
        QQuickWindow* main = openMain();
        if (!main)
            return nullptr;
        QQuickItem* content = main->contentItem();
        if (scene == "chat" || scene == "controls") {
            fillChat();
            EXPECT_EQ(QmlFixture::findAll(content, "message-tool").size(), 1);
            EXPECT_EQ(QmlFixture::findAll(content, "message-system").size(), 1);
            EXPECT_EQ(QmlFixture::findAll(content, "pageImage").size(), 1);
            if (scene == "controls") {
                click(item(content, "controlsTab"));
                EXPECT_EQ(QmlFixture::findAll(content, "control-row").size(), 3);
            }
            return content;
        }
        if (scene == "new-chat") {
            app_->model().setSelection(app_->model().threads().at(1).id);
            QmlFixture::settle();
            EXPECT_TRUE(item(content, "reasoning-effort")->isVisible());
            click(item(content, "completion-rubric-disclosure"));
            EXPECT_TRUE(item(content, "completion-rubric")->isVisible());
            return content;
        }
        if (scene == "update-dialog") {
            // The dialog is made, and shows, when the updater first has something to say.
            EXPECT_EQ(QmlFixture::find(main, "update-dialog"), nullptr);
            QMetaObject::invokeMethod(app_->updater(), "failed",
                                      Q_ARG(QString, QStringLiteral("No connection.")));
            QmlFixture::settle();
            QQuickWindow* dialog = openChild("update-dialog");
            if (!dialog)
                return nullptr;
            EXPECT_TRUE(dialog->isVisible());
            EXPECT_EQ(QmlFixture::find(dialog->contentItem(), "update-dialog-message")
                          ->property("text")
                          .toString(),
                      "No connection.");
            return dialog->contentItem();
        }
        // The settings window is made the first time the app is asked for it.
        app_->showSettings();
        QQuickWindow* settings = openChild("settings");
        if (!settings)
            return nullptr;
        content = settings->contentItem();
        if (scene == "enable-dialog") {
            QmlFixture::find(content, "remoteAccessSettings")->setProperty("confirmEnable", true);
            QmlFixture::settle();
            EXPECT_NE(item(content, "mac-access-enable-message"), nullptr);
        } else if (scene == "owner-device" || scene == "owner-decision") {
            // A device waiting for the owner, in place of the settings' own content, which has
            // no devices here.
            QQmlComponent component(
                &fixture_->engine(),
                ZelloriApp::documentUrl(QStringLiteral("RemoteAccessOwnerDeviceRow.qml")));
            row_.reset(qobject_cast<QQuickItem*>(
                component.createWithInitialProperties({{"deviceId", "d1"},
                                                       {"name", "Studio"},
                                                       {"user", "ada"},
                                                       {"status", "pending"},
                                                       {"hostKeyFingerprint", "SHA256:abc"}})));
            EXPECT_NE(row_, nullptr) << component.errorString().toStdString();
            if (!row_)
                return nullptr;
            content->childItems().first()->setVisible(false);
            row_->setParentItem(content);
            row_->setWidth(settings->width());
            if (scene == "owner-decision")
                row_->setProperty("confirm", true);
            QmlFixture::settle();
        }
        return content;
    }

    AppModel& model() { return app_->model(); }
    QQuickWindow* main() { return main_.get(); }

private:
    testing::TemporaryDirectory directory_;
    std::unique_ptr<ZelloriApp> app_;
    std::unique_ptr<QmlFixture> fixture_;
    std::unique_ptr<QQuickWindow> main_;
    std::unique_ptr<QQuickItem> row_;
};

std::string sceneName(const ::testing::TestParamInfo<const char*>& info) {
    std::string name = info.param;
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

// Whether Qt's accessibility is on; its AT-SPI bridge turns it on once it has reached the
// accessibility bus, a moment after the application starts.
bool accessibilityOn() {
    if (qEnvironmentVariableIsSet("ZELLORI_INSIDE_ACCESSIBILITY_SESSION"))
        testing::waitUntil([] { return QAccessible::isActive(); });
    return QAccessible::isActive();
}

class Named : public ::testing::TestWithParam<const char*> {};

TEST_P(Named, EveryItemTabReachesHasANameAndARole) {
    if (!accessibilityOn())
        GTEST_SKIP() << "Qt's accessibility is off on this platform; run through "
                        "testing/with_accessibility.sh";
    AppWindows windows(false);
    QQuickItem* root = windows.open(GetParam());
    ASSERT_NE(root, nullptr);
    expectNamed(root);
}

INSTANTIATE_TEST_SUITE_P(Scenes, Named, ::testing::ValuesIn(scenes), sceneName);

class Legible : public ::testing::TestWithParam<std::tuple<const char*, bool>> {};

TEST_P(Legible, TextAndSymbolsStandOutFromTheirBackground) {
    const auto [scene, dark] = GetParam();
    AppWindows windows(dark);
    QQuickItem* root = windows.open(scene);
    ASSERT_NE(root, nullptr);
    // The views draw with the desktop's palette, not the style's own.
    for (const auto& [role, name] :
         {std::pair{QPalette::Window, "window"}, std::pair{QPalette::WindowText, "windowText"},
          std::pair{QPalette::PlaceholderText, "placeholderText"}})
        EXPECT_EQ(paletteColour(root, name), QGuiApplication::palette().color(role)) << name;
    expectLegible(root);
}

INSTANTIATE_TEST_SUITE_P(Scenes, Legible,
                         ::testing::Combine(::testing::ValuesIn(scenes), ::testing::Bool()),
                         [](const auto& info) {
                             std::string name = std::get<0>(info.param);
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name + (std::get<1>(info.param) ? "_dark" : "_light");
                         });

// A desktop that changes its palette while the app runs changes the views' colours with it.
TEST(DesktopPalette, ViewsFollowTheDesktopFromDarkToLightAndBack) {
    const QPalette light = QGuiApplication::palette();
    const QPalette dark = Snapshot::darkPalette();
    AppWindows windows(true);
    QQuickItem* root = windows.open("chat");
    ASSERT_NE(root, nullptr);
    QQuickItem* composer = AppWindows::item(root, "composer");
    for (const QPalette& desktop : {dark, light, dark}) {
        QGuiApplication::setPalette(desktop);
        QmlFixture::settle();
        EXPECT_EQ(paletteColour(windows.main(), "window"), desktop.color(QPalette::Window));
        EXPECT_EQ(paletteColour(composer, "base"), desktop.color(QPalette::Base));
        EXPECT_EQ(paletteColour(composer, "text"), desktop.color(QPalette::Text));
    }
}

// A symbol's picture is its file drawn to fit the size asked for, in the one colour its address
// names, or in the file's own colours for a transparent one; an address that names no symbol file
// or no colour gives no picture.
TEST(Symbols, AreTheirFilesDrawnInTheColourTheirAddressNames) {
    SymbolImageProvider provider;
    const QSize requested(32, 32);
    auto colours = [](const QImage& image) {
        QSet<QRgb> seen;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QColor pixel = image.pixelColor(x, y);
                if (pixel.alpha() == 255)
                    seen.insert(pixel.rgb());
            }
        }
        return seen;
    };
    QSize size;
    const QImage red = provider.requestImage("sparkle/ff0000", &size, requested);
    ASSERT_FALSE(red.isNull());
    EXPECT_EQ(size, red.size());
    EXPECT_EQ(std::max(red.width(), red.height()), 32);
    EXPECT_EQ(colours(red), QSet<QRgb>{qRgb(255, 0, 0)});

    const QImage own = provider.requestImage("sparkle/00000000", &size, requested);
    ASSERT_EQ(own.size(), red.size());
    EXPECT_FALSE(colours(own).isEmpty());
    EXPECT_FALSE(colours(own).contains(qRgb(255, 0, 0)));

    for (const char* id : {"no.such.symbol/ff0000", "sparkle/not-a-colour", "sparkle",
                           "../symbols/sparkle/ff0000", "/ff0000"})
        EXPECT_TRUE(provider.requestImage(id, &size, requested).isNull()) << id;
}

// A symbol given more room than its size (a control's content) is drawn at its size in the
// middle, never enlarged; given less, it shrinks to fit.
TEST(Symbols, AreNeverDrawnLargerThanTheirSize) {
    QmlFixture fixture;
    QQuickItem* symbol =
        fixture.create("Symbol.qml", {{"symbol", "doc.on.doc"}, {"size", 13}}, QSize(100, 100));
    ASSERT_NE(symbol, nullptr);
    for (const auto& [room, drawn] : {std::pair{20, 13}, {13, 13}, {8, 8}}) {
        symbol->setSize(QSizeF(room, room));
        QmlFixture::settle();
        EXPECT_EQ(std::max(symbol->property("paintedWidth").toReal(),
                           symbol->property("paintedHeight").toReal()),
                  drawn)
            << room;
    }
}

// The part of the main window that holds `item`, by the names the content view gives its parts.
QString partOf(QQuickItem* item) {
    static const QStringList parts = {"sidebar", "chat-header", "transcript", "composer",
                                      "page-inspector"};
    for (; item; item = item->parentItem()) {
        if (parts.contains(item->objectName()))
            return item->objectName();
    }
    return QStringLiteral("elsewhere");
}

TEST(Keyboard, TabGoesFromTheSidebarThroughTheTranscriptToTheComposer) {
    AppWindows windows(false);
    QQuickItem* root = windows.open("chat");
    ASSERT_NE(root, nullptr);
    QQuickWindow* main = windows.main();
    AppWindows::item(root, "new-claude-chat")->forceActiveFocus(Qt::TabFocusReason);
    ASSERT_TRUE(testing::waitUntil([&] { return main->activeFocusItem() != nullptr; }))
        << "the window never became active";
    QStringList visited = {partOf(main->activeFocusItem())};
    // Once around the window, back to the sidebar; a trap keeps focus in one part.
    for (int presses = 0; presses < 80 && visited.size() < 6; ++presses) {
        QTest::keyClick(main, Qt::Key_Tab);
        QCoreApplication::processEvents();
        const QString part = partOf(main->activeFocusItem());
        if (part != visited.last())
            visited << part;
    }
    EXPECT_EQ(visited.join(" > ").toStdString(),
              "sidebar > chat-header > transcript > composer > page-inspector > sidebar");
    const ChatThread& chat = *windows.model().thread(*windows.model().selection());
    EXPECT_EQ(chat.draft.toStdString(), "") << "Tab typed nothing into the message field";
    EXPECT_EQ(chat.rubric.value_or(QString()).toStdString(), "") << "nor into the rubric";
}

// A screen reader's own view over the AT-SPI bus names the main window's commands.
TEST(ScreenReader, SeesTheMainWindowsItemsByNameAndRole) {
    if (qEnvironmentVariableIsSet("ZELLORI_ACCESSIBILITY_MISSING"))
        GTEST_SKIP() << qgetenv("ZELLORI_ACCESSIBILITY_MISSING").toStdString()
                     << " is missing (Debian: xvfb, dbus, at-spi2-core)";
    if (!accessibilityOn() || qgetenv("DBUS_SESSION_BUS_ADDRESS").isEmpty())
        GTEST_SKIP() << "no AT-SPI bus; run through testing/with_accessibility.sh";
    AppWindows windows(false);
    QQuickItem* root = windows.open("chat");
    ASSERT_NE(root, nullptr);

    QProcess client;
    // Debian's AT-SPI bindings belong to the system's Python.
    client.start(
        QStringLiteral("/usr/bin/python3"),
        {QStringLiteral(ZELLORI_ATSPI_CLIENT),
         QAccessible::queryAccessibleInterface(qApp)->text(QAccessible::Name), QStringLiteral("30"),
         QStringLiteral("Message"), QStringLiteral("Send"), QStringLiteral("Chats"),
         QStringLiteral("Transcript"), QStringLiteral("zellori")});
    ASSERT_TRUE(client.waitForStarted(10000))
        << "cannot run the system's Python: " << client.errorString().toStdString();
    // The bridge answers the client from this event loop.
    ASSERT_TRUE(testing::waitUntil([&] { return client.state() == QProcess::NotRunning; }, 60000))
        << "the client did not finish";
    const QString errors = QString::fromUtf8(client.readAllStandardError());
    if (client.exitCode() == 77)
        GTEST_SKIP() << errors.toStdString();
    ASSERT_EQ(client.exitCode(), 0) << errors.toStdString();

    const nlohmann::json tree = nlohmann::json::parse(client.readAllStandardOutput().toStdString());
    const auto roleOf = [&](const std::string& name) {
        for (const nlohmann::json& node : tree) {
            if (node.at("name") == name)
                return node.at("role").get<std::string>();
        }
        return std::string();
    };
    EXPECT_EQ(roleOf("Message"), "text");
    EXPECT_EQ(roleOf("Send"), "push button");
    EXPECT_EQ(roleOf("Chats"), "list");
    EXPECT_EQ(roleOf("Transcript"), "list");
    EXPECT_EQ(roleOf("zellori"), "push button") << "the tool call reads as its tool's name";
}

TEST(TrayMenu, ReadsAsZelloriWithANamedItemForEachCommand) {
    QStandardPaths::setTestModeEnabled(true);
    testing::TemporaryDirectory directory;
    ZelloriApp app(
        std::make_unique<AppModel>(QString::fromStdString((directory.path() / "data").string())));
    ZelloriMenu menu(app, LoginItem(QString::fromStdString(
                              (directory.path() / "autostart/zellori.desktop").string())));
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(&menu.menu());
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->text(QAccessible::Name), "Zellori");
    const QList<QAction*> actions = menu.menu().actions();
    ASSERT_EQ(accessible->childCount(), actions.size());
    QStringList names;
    for (int i = 0; i < accessible->childCount(); ++i) {
        if (!actions[i]->isVisible())
            continue;
        QAccessibleInterface* child = accessible->child(i);
        ASSERT_NE(child, nullptr);
        if (actions[i]->isSeparator()) {
            EXPECT_EQ(child->role(), QAccessible::Separator);
            continue;
        }
        EXPECT_EQ(child->role(), QAccessible::MenuItem);
        names << child->text(QAccessible::Name);
    }
    EXPECT_EQ(names, QStringList({"Open Zellori", "New Claude Chat", "New Codex Chat",
                                  "Open Development Page", "Launch at Login", "Settings…",
                                  "Check for Updates…", "Quit Zellori"}));
    app.model().shutdown();
}

// The snapshot's title bar is a Linux one in the palette's colours: the window's buttons at the
// right end, nothing at the left.
TEST(SnapshotTitleBar, DrawsTheWindowButtonsAtTheRightInThePalettesColours) {
    QmlFixture fixture;
    ASSERT_NE(fixture.create("Symbol.qml", {{"symbol", "sparkle"}}, QSize(300, 100)), nullptr);
    const QPalette dark = Snapshot::darkPalette();
    const QImage picture = Snapshot::windowPicture(&fixture.window(), dark);
    ASSERT_FALSE(picture.isNull());
    const qreal ratio = picture.devicePixelRatio();
    const int bar = picture.height() - qRound(100 * ratio);
    ASSERT_GT(bar, 0);
    const QColor barColour = dark.color(QPalette::Window).darker(106);
    EXPECT_EQ(picture.pixelColor(2, 2).name(), barColour.name());
    // Where another desktop puts its three coloured lights, a Linux bar has nothing.
    for (int x = 4; x < 70 * ratio; ++x)
        EXPECT_EQ(picture.pixelColor(x, bar / 2).name(), barColour.name()) << x;
    // The close button's cross crosses the middle of its circle.
    int marked = 0;
    for (int x = picture.width() - qRound(40 * ratio); x < picture.width(); ++x)
        marked += picture.pixelColor(x, bar / 2).name() != barColour.name();
    EXPECT_GT(marked, 0);
}

}  // namespace
}  // namespace zellori
