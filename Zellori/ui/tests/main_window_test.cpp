// The main window over a real model with scripted engines: the composer's buttons, keys and
// draft, the rubric controls' enable rules, the window without any chat, the storage error and
// the menu bar.
#include <gtest/gtest.h>

#include <fstream>

#include <QPointer>
#include <QQmlComponent>
#include <QQmlListReference>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSettings>
#include <QStandardPaths>
#include <QTest>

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

// The keys go to the window, which passes them to the item with active focus, so callers focus a
// field first. toLatin1() gives 0 for characters outside Latin-1, so the text has to stay within
// that set.
void keyClicks(QWindow* window, const QString& text) {
    for (const QChar character : text)
        QTest::keyClick(window, character.toLatin1());
}

// A test makes the app with open(), or with makeApp() when something has to be set before the
// views exist. It then drives the views by object name and checks the result both in the model and
// on screen.
class MainWindow : public ::testing::Test {
protected:
    // The members are already built when this body runs, so directory_ can be used here. The
    // settings path has to be set before the app is made, because QSettings objects that already
    // exist keep their old path.
    MainWindow() {
        QStandardPaths::setTestModeEnabled(true);
        // Settings of this test alone: tests run side by side, and one of them stores an effort.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                           QString::fromStdString((directory_.path() / "settings").string()));
    }

    // app_ is null in a test that ended before makeApp(). The endless turns never finish by
    // themselves, so the model is shut down and given time to drop its busy chats while the window
    // and folder still exist.
    ~MainWindow() override {
        if (app_) {
            app_->model().shutdown();
            testing::waitUntil([&] { return app_->model().busyThreadIds().isEmpty(); });
        }
    }

    // The app over chats whose turns stay open until stopped.
    void makeApp() {
        // The data folder is only named here, not created, so a test can put a broken archive or a
        // plain file in its place before calling makeApp() or open().
        const QString data = QString::fromStdString((directory_.path() / "data").string());
        app_ = std::make_unique<ZelloriApp>(std::make_unique<AppModel>(
            data, [](EngineKind kind, QUuid id) -> std::shared_ptr<Engine> {
                return std::make_shared<ScriptedEngine>(kind, id, [](const QString&, int) {
                    ScriptedTurn turn;
                    turn.endless = true;
                    return turn;
                });
            }));
    }
    // The app and the window's content.
    QQuickItem* open() {
        makeApp();
        return fixture_.create("ZelloriContentView.qml", {}, QSize(1280, 820));
    }

    // A missing item is recorded as a failure but does not end the test. For a view that may
    // rightly be absent, use shown(), which records nothing.
    QQuickItem* item(const QString& name) {
        auto* found =
            qobject_cast<QQuickItem*>(QmlFixture::find(fixture_.window().contentItem(), name));
        EXPECT_NE(found, nullptr) << name.toStdString();
        return found;
    }
    // Whether an item named `name` is there and visible: views that show only sometimes are
    // made only while they show.
    bool shown(const QString& name) {
        auto* found =
            qobject_cast<QQuickItem*>(QmlFixture::find(fixture_.window().contentItem(), name));
        return found && found->isVisible();
    }
    void click(const QString& name) { fixture_.click(item(name)); }
    // Typing goes on where the field's cursor is, so calls add up: " " and then "Hello" leave "
    // Hello" in the field. Settling lets the edit reach the model before the test reads the draft.
    void type(const QString& text) {
        item("message-input")->forceActiveFocus();
        keyClicks(&fixture_.window(), text);
        QmlFixture::settle();
    }
    AppModel& model() { return app_->model(); }
    // This needs a selected chat, since both results are dereferenced unchecked. Tests call it
    // anew for each check, so they read the chat as it is after the last change.
    const ChatThread& selected() { return *model().thread(*model().selection()); }

    // Members are destroyed in reverse order: the window and its views first, then the app they
    // show, and the folder last.
    testing::TemporaryDirectory directory_;
    std::unique_ptr<ZelloriApp> app_;
    QmlFixture fixture_;
};

TEST_F(MainWindow, ComposerSendsTheDraftAndStopsARunningReply) {
    ASSERT_TRUE(open());
    QQuickItem* send = item("send-message");
    EXPECT_FALSE(send->isEnabled()) << "nothing to send";
    EXPECT_FALSE(shown("stop-response"));
    EXPECT_FALSE(shown("transcript")) << "a new chat shows the new-chat screen";

    // A single space is enough to enable sending; the button looks at whether the draft is empty,
    // not at what is in it.
    type(" ");
    EXPECT_EQ(selected().draft, " ") << "every edit is saved";
    EXPECT_TRUE(send->isEnabled());

    type("Hello");
    QTest::keyClick(&fixture_.window(), Qt::Key_Return);
    QmlFixture::settle();
    ASSERT_EQ(selected().messages.size(), 1);
    // The draft was " Hello", with the space typed earlier, so sending trims the text.
    EXPECT_EQ(selected().messages.first().text, "Hello");
    EXPECT_TRUE(shown("message-user")) << "the first message brings the transcript";
    EXPECT_EQ(item("message-input")->property("text").toString(), "")
        << "the model cleared the draft it sent";
    EXPECT_TRUE(model().isBusy(selected().id));
    EXPECT_TRUE(shown("stop-response"));
    // In a button's text a single & marks the shortcut letter, so && is how one shown ampersand is
    // written.
    EXPECT_EQ(send->property("text").toString(), "Interrupt && Send");

    QTest::keyClick(&fixture_.window(), Qt::Key_Period, Qt::ControlModifier);
    // Stopping is not immediate: the chat stays busy until its engine has ended the turn, so the
    // test waits for that before it looks at the views.
    ASSERT_TRUE(testing::waitUntil([&] { return !model().isBusy(selected().id); }));
    QmlFixture::settle();
    // The stop leaves a note as the chat's last message.
    EXPECT_EQ(selected().messages.last().text, AppModel::stopNote);
    EXPECT_FALSE(shown("stop-response"));
    EXPECT_EQ(send->property("text").toString(), "Send");
}

TEST_F(MainWindow, RubricControlsFollowTheChat) {
    ASSERT_TRUE(open());
    EXPECT_FALSE(shown("reasoning-effort")) << "a Claude chat has no effort picker";
    // The rubric's controls are looked up only after this click has opened the section that holds
    // them.
    click("completion-rubric-disclosure");
    QQuickItem* toggle = item("auto-continue");
    EXPECT_FALSE(toggle->isEnabled()) << "no rubric yet";

    item("completion-rubric")->forceActiveFocus();
    keyClicks(&fixture_.window(), "   ");
    QmlFixture::settle();
    EXPECT_EQ(selected().rubric, "   ");
    EXPECT_FALSE(toggle->isEnabled()) << "white space is no rubric";
    keyClicks(&fixture_.window(), "x");
    QmlFixture::settle();
    EXPECT_TRUE(toggle->isEnabled());

    EXPECT_FALSE(shown("pause-goal"));
    click("auto-continue");
    EXPECT_TRUE(selected().isAutoContinueOn());
    // Unlike a sent message, the rubric keeps its leading spaces; only the enable rule above
    // ignores white space.
    EXPECT_EQ(selected().rubric, "   x");
    EXPECT_TRUE(shown("pause-goal"));
    click("pause-goal");
    // Pausing turns auto-continue off, which in turn takes the pause button away.
    EXPECT_FALSE(selected().isAutoContinueOn());
    EXPECT_TRUE(selected().messages.isEmpty()) << "pausing an idle chat adds no note";
    EXPECT_FALSE(shown("pause-goal"));

    // A fresh model starts with two chats, and the second is the Codex one. The selection is
    // changed in the model, so this also checks that the views follow it without a click.
    model().setSelection(model().threads().at(1).id);
    QmlFixture::settle();
    ASSERT_EQ(selected().engine, EngineKind::codex);
    EXPECT_TRUE(shown("reasoning-effort"));
    EXPECT_EQ(item("reasoning-effort")->property("currentText").toString(), "Default");
}

TEST_F(MainWindow, TheEffortPickerShowsTheStoredEffort) {
    makeApp();
    // The effort is stored before any view exists, so the picker has to read it when it is made.
    // The change to "default" further down covers the other case, a picker that is already
    // showing.
    app_->setReasoningEffort("high");
    ASSERT_TRUE(fixture_.create("ZelloriContentView.qml", {}, QSize(1280, 820)));
    model().setSelection(model().threads().at(1).id);
    QmlFixture::settle();
    ASSERT_EQ(selected().engine, EngineKind::codex);
    EXPECT_EQ(item("reasoning-effort")->property("currentText").toString(), "High");
    app_->setReasoningEffort("default");
    QmlFixture::settle();
    EXPECT_EQ(item("reasoning-effort")->property("currentText").toString(), "Default");
}

TEST_F(MainWindow, WithoutChatsOffersNewOnes) {
    // Nothing has created the data folder yet, and the stream below does not create folders. An
    // archive that cannot be parsed gives a model with no chats, whereas a missing one gives the
    // two starting chats.
    std::filesystem::create_directories(directory_.path() / "data");
    std::ofstream(directory_.path() / "data/conversations.json") << "not an archive";
    ASSERT_TRUE(open());
    EXPECT_TRUE(model().threads().isEmpty());
    EXPECT_TRUE(shown("no-chats"));
    EXPECT_TRUE(shown("no-chat-selected"));
    EXPECT_EQ(item("header-title")->property("text").toString(), "Zellori");
    EXPECT_EQ(item("header-subtitle")->property("text").toString(), "Choose a chat");
    EXPECT_EQ(app_->chat()->windowTitle(), "Zellori");

    click("new-codex-chat");
    ASSERT_EQ(model().threads().size(), 1);
    EXPECT_EQ(selected().engine, EngineKind::codex);
    EXPECT_FALSE(shown("no-chats"));
    EXPECT_FALSE(shown("no-chat-selected"));
    EXPECT_EQ(item("header-title")->property("text").toString(), "New Codex chat");
    // With a chat selected the window title is the chat's title, a dash and the engine's name;
    // without one it is just the app's name.
    EXPECT_EQ(app_->chat()->windowTitle(), "New Codex chat \u2014 Codex");
}

TEST_F(MainWindow, ShowsWhyChatsCannotBeSavedOverTheChat) {
    std::ofstream(directory_.path() / "data") << "";  // not a folder: nothing can be saved there
    ASSERT_TRUE(open());
    // The error may come some time after the window opens, so the test waits for it instead of
    // reading it at once.
    ASSERT_TRUE(testing::waitUntil([&] { return model().storageError().has_value(); }));
    QmlFixture::settle();
    ASSERT_TRUE(shown("storage-error"));
    const QString error = *model().storageError();
    EXPECT_FALSE(error.isEmpty());
    // The whole subtree is searched because the message sits in some child of the panel. It has to
    // be visible and match the model's error word for word.
    const QList<QQuickItem*> texts = item("storage-error")->findChildren<QQuickItem*>();
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [&](QQuickItem* text) {
        return text->isVisible() && text->property("text").toString() == error;
    })) << error.toStdString();
}

TEST_F(MainWindow, TheVoiceControlSitsUnderTheFieldAndIsMadeForEachChat) {
    ASSERT_TRUE(open());
    click("new-claude-chat");
    // Scene coordinates make the heights comparable, since each item's own y is relative to its
    // parent.
    auto top = [&](const QString& name) { return item(name)->mapToScene(QPointF()).y(); };
    // Second in the composer box: under the message field, over the rubric controls and the
    // footer.
    EXPECT_GT(top("transcribe"), top("message-input"));
    EXPECT_LT(top("transcribe"), top("completion-rubric-disclosure"));
    EXPECT_LT(top("transcribe"), top("send-message"));

    // Another chat gets a control of its own: the first one, with whatever it was recording,
    // is gone.
    QPointer<QObject> first = item("transcribe");
    click("new-codex-chat");
    // Deferred deletions are not carried out by plain processEvents() calls like those in
    // settle(), so they are sent explicitly; otherwise the old control would still be alive below.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QmlFixture::settle();
    EXPECT_TRUE(first.isNull());
    EXPECT_NE(item("transcribe"), nullptr);
}

// Once shown, a window with nothing to change draws nothing: no view keeps an animation running
// (the chat list used to move towards a current row for half a second after every start). The
// message field's cursor blinks every half second, so a frame or two may come.
TEST_F(MainWindow, AShownWindowWithNothingToChangeDrawsNoFrames) {
    ASSERT_TRUE(open());
    int frames = 0;
    // open() has already settled, so the frames drawn while the window first appears are not
    // counted.
    QObject::connect(&fixture_.window(), &QQuickWindow::frameSwapped, [&] { ++frames; });
    QmlFixture::settle(std::chrono::milliseconds(300));
    EXPECT_LE(frames, 2);
}

TEST_F(MainWindow, TrayMenuOffersEveryItemAndCountsBusyChats) {
    makeApp();
    // A plain file stands where the login item's parent folder would be, so no autostart folder
    // can be created beneath it and writing the item fails.
    const std::filesystem::path notAFolder = directory_.path() / "config";
    std::ofstream(notAFolder) << "";
    ZelloriMenu tray(
        *app_,
        LoginItem(QString::fromStdString((notAFolder / "autostart/zellori.desktop").string())));
    // Reads the actions anew on each call, skipping hidden ones and showing separators as "-". The
    // idle menu below therefore lists neither a count of busy chats nor a login error.
    auto visibleTexts = [&] {
        QStringList texts;
        for (QAction* action : tray.menu().actions()) {
            if (action->isVisible())
                texts << (action->isSeparator() ? QStringLiteral("-") : action->text());
        }
        return texts;
    };
    EXPECT_EQ(visibleTexts(),
              (QStringList{"Open Zellori", "New Claude Chat", "New Codex Chat",
                           "Open Development Page", "-", "Launch at Login", "Settings…",
                           "Check for Updates…", "-", "Quit Zellori"}));

    // The loop runs over a copy, because sending changes the model's chats while they are being
    // walked.
    for (const ChatThread& thread : QList<ChatThread>(model().threads()))
        model().interruptAndSend(QStringLiteral("Go"), thread.id);
    EXPECT_TRUE(visibleTexts().contains("2 chats responding"));
    model().stop(model().threads().first().id);
    // Only the first chat was stopped, so the count settles at one and the label changes to the
    // singular.
    ASSERT_TRUE(testing::waitUntil([&] { return model().busyThreadIds().size() == 1; }));
    EXPECT_TRUE(visibleTexts().contains("1 chat responding"));

    // Indexes into actions() count hidden actions too. New Codex Chat has the same place, 2, in
    // both lists, but Launch at Login is 5 in the visible list above and 6 here, because one more
    // action comes before it.
    QAction* newCodex = tray.menu().actions().at(2);
    newCodex->trigger();
    ASSERT_EQ(model().threads().size(), 3);
    EXPECT_EQ(selected().engine, EngineKind::codex);

    // The login item cannot be written: the toggle snaps back and the error shows under it.
    QAction* launch = tray.menu().actions().at(6);
    // Guards the index above: if the menu's order changes, the test stops here instead of
    // triggering another action.
    ASSERT_EQ(launch->text(), "Launch at Login");
    launch->trigger();
    EXPECT_FALSE(launch->isChecked());
    ASSERT_TRUE(tray.loginError());
    EXPECT_TRUE(visibleTexts().contains(*tray.loginError()));
}

// The menu bar: its shortcuts work before any menu has opened, and each menu, opened from its
// title, lists its commands in order (however often it opens) and runs the one clicked.
TEST_F(MainWindow, TheMenuBarsShortcutsWorkAtOnceAndEachMenuListsItsCommands) {
    makeApp();
    // This loads the app's real main window with the fixture's engine, as the fixture's own window
    // holds only a content view and has no menu bar.
    QQmlComponent component(&fixture_.engine(), ZelloriApp::mainWindowUrl());
    std::unique_ptr<QQuickWindow> main(qobject_cast<QQuickWindow*>(component.create()));
    ASSERT_NE(main, nullptr) << component.errorString().toStdString();
    // Shortcuts are matched for the active window, so it is activated before any key is sent.
    main->requestActivate();
    QmlFixture::settle();

    QTest::keyClick(main.get(), Qt::Key_N, Qt::ControlModifier);
    // Two starting chats plus the new one make three. The new chat is selected too, which is how
    // its engine can be checked.
    ASSERT_EQ(model().threads().size(), 3);
    EXPECT_EQ(selected().engine, EngineKind::claude);
    QTest::keyClick(main.get(), Qt::Key_N, Qt::ControlModifier | Qt::ShiftModifier);
    ASSERT_EQ(model().threads().size(), 4);
    EXPECT_EQ(selected().engine, EngineKind::codex);
    // The test compares with the value before the key, so it does not depend on whether the
    // inspector starts open.
    const bool inspector = app_->showInspector();
    QTest::keyClick(main.get(), Qt::Key_I, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_EQ(app_->showInspector(), !inspector);

    auto* menuBar = main->property("menuBar").value<QQuickItem*>();
    ASSERT_NE(menuBar, nullptr);
    QQmlListReference titles(menuBar, "contentChildren");
    ASSERT_EQ(titles.count(), 3);
    // fixture_.click() sends its events to the fixture's window, so clicks in this window need
    // their own version, aimed at the item's centre in the same way.
    auto click = [&](QQuickItem* item) {
        QTest::mouseClick(
            main.get(), Qt::LeftButton, {},
            item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint());
        QmlFixture::settle();
    };
    auto open = [&](int index) -> QObject* {
        auto* title = qobject_cast<QQuickItem*>(titles.at(index));
        click(title);
        auto* menu = title->property("menu").value<QObject*>();
        EXPECT_TRUE(menu && menu->property("visible").toBool()) << index;
        return menu;
    };
    // The menu is known here only as a QObject, so its itemAt is called by name through the
    // meta-object system; item stays null if the call fails.
    auto itemAt = [](QObject* menu, int index) {
        QQuickItem* item = nullptr;
        QMetaObject::invokeMethod(menu, "itemAt", Q_RETURN_ARG(QQuickItem*, item),
                                  Q_ARG(int, index));
        return item;
    };
    auto items = [&](QObject* menu) {
        QStringList texts;
        for (int i = 0; i < menu->property("count").toInt(); ++i) {
            QQuickItem* item = itemAt(menu, i);
            // Separators have no text to compare, so they are recognised by their class name.
            texts << (QString(item->metaObject()->className()).contains("MenuSeparator")
                          ? QStringLiteral("-")
                          : item->property("text").toString());
        }
        return texts;
    };
    const QStringList expected[] = {
        {"Check for Updates…", "-", "Settings…", "-", "Quit Zellori"},
        {"New Claude Chat", "New Codex Chat", "-", "Open Development Page"},
        {"Page Inspector"},
    };
    // The second round would show a menu that adds its commands again each time it opens.
    for (int round = 0; round < 2; ++round) {
        for (int index = 0; index < 3; ++index) {
            QObject* menu = open(index);
            ASSERT_NE(menu, nullptr);
            EXPECT_EQ(titles.at(index)->property("text").toString(),
                      (QStringList{"Zellori", "File", "View"}[index]));
            EXPECT_EQ(items(menu), expected[index]) << index << " " << round;
            EXPECT_GT(menu->property("height").toReal(), 0) << index;
            // The menu is closed before the next title is clicked, so each one opens from the same
            // state.
            QTest::keyClick(main.get(), Qt::Key_Escape);
            QmlFixture::settle();
        }
    }

    // A command clicked in its menu runs.
    QObject* file = open(1);
    ASSERT_NE(file, nullptr);
    QQuickItem* newCodex = itemAt(file, 1);
    ASSERT_NE(newCodex, nullptr);
    EXPECT_EQ(newCodex->property("text").toString(), "New Codex Chat");
    click(newCodex);
    // Two starting chats, two from the shortcuts and this one make five.
    ASSERT_EQ(model().threads().size(), 5);
    EXPECT_EQ(selected().engine, EngineKind::codex);
}

}  // namespace
}  // namespace zellori
