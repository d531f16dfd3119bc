// The updater's views over a stand-in updater: the settings window's "Updates" section (what
// each state shows, the toggle writing back, the check button) and the updater's own dialog.
#include <gtest/gtest.h>

#include <QJSValue>
#include <QQmlComponent>
#include <QQuickItem>
#include <QTest>

#include "Zellori/ui/tests/qml_fixture.h"
#include "Zellori/ui/zellori_app.h"

namespace zellori {
namespace {

using testing::QmlFixture;

const char* const standInSource = R"qml(
import QtQuick
QtObject {
    property bool canCheckForUpdates: false
    property bool isUpdateInProgress: false
    property bool isWaitingForIdle: false
    property string configurationError: ""
    property string lastError: ""
    property string availableVersion: ""
    property bool automaticallyChecksForUpdates: false
    property bool isConfigured: true
    property bool isRunning: true
    property string versionText: "1.0.0 (1)"
    property int checks: 0
    function checkForUpdates() { checks += 1 }

    property bool hasOffer: false
    property string offeredVersion: ""
    property string offeredNotes: ""
    property bool isInstalling: false
    signal offerChanged()
    signal upToDate()
    signal failed(string description)
    function offer(version) {
        availableVersion = version
        offeredVersion = version
        offeredNotes = "Faster replies."
        hasOffer = true
        offerChanged()
    }
    function installUpdate() {
        isInstalling = true
        hasOffer = false
        offerChanged()
    }
    function postponeUpdate() {
        hasOffer = false
        offerChanged()
    }
}
)qml";

class UpdateSettingsView : public ::testing::Test {
protected:
    // GoogleTest's fatal assertions cannot be used in a constructor, so a failed load is only
    // recorded here. Each test therefore begins by asserting the pointer it needs before it
    // touches the view.
    UpdateSettingsView() {
        QQmlComponent component(&fixture_.engine());
        component.setData(standInSource, QUrl());
        updater_.reset(component.create());
        EXPECT_TRUE(updater_) << component.errorString().toStdString();
        root_ =
            fixture_.create("UpdateSettings.qml",
                            {{"updater", QVariant::fromValue(updater_.get())}}, QSize(600, 400));
    }

    // A name that is missing, or that belongs to something other than a visual item, records a
    // failure and gives null, so a misspelt name is not taken for a hidden item. Tests that use
    // the result directly rely on the name existing.
    QQuickItem* item(const QString& name) {
        auto* found = qobject_cast<QQuickItem*>(QmlFixture::find(root_, name));
        EXPECT_NE(found, nullptr) << name.toStdString();
        return found;
    }
    // `isVisible` is the effective visibility: an item inside a hidden parent counts as not shown,
    // whatever its own flag says.
    bool shown(const QString& name) {
        QQuickItem* found = item(name);
        return found && found->isVisible();
    }
    void set(const char* property, const QVariant& value) {
        updater_->setProperty(property, value);
        QmlFixture::settle();
    }
    void click(const QString& name) { fixture_.click(item(name)); }

    // Declared first and so destroyed last: the updater was created by this fixture's engine and
    // goes before it.
    QmlFixture fixture_;
    std::unique_ptr<QObject> updater_;
    QQuickItem* root_ = nullptr;
};

TEST_F(UpdateSettingsView, ShowsVersionAndOnlyAnAvailableUpdate) {
    ASSERT_TRUE(root_);
    EXPECT_EQ(item("update-version")->property("text").toString(), "1.0.0 (1)");
    EXPECT_FALSE(shown("update-available"));
    set("availableVersion", "2.0");
    EXPECT_TRUE(shown("update-available"));
    EXPECT_EQ(item("update-available-version")->property("text").toString(), "2.0");
}

TEST_F(UpdateSettingsView, ConfigurationErrorWinsOverLastError) {
    ASSERT_TRUE(root_);
    EXPECT_FALSE(shown("update-warning"));
    set("lastError", "The update server could not be reached.");
    // An error text alone brings up the warning, while the updater still counts as configured.
    EXPECT_TRUE(shown("update-warning"));
    EXPECT_EQ(item("update-warning-text")->property("text").toString(),
              "The update server could not be reached.");
    set("configurationError", "Automatic updates are not configured in this build.");
    set("isConfigured", false);
    // `lastError` is still set at this point, so this proves which of the two texts wins, not
    // merely that the newer one replaced the older.
    EXPECT_EQ(item("update-warning-text")->property("text").toString(),
              "Automatic updates are not configured in this build.");
    EXPECT_FALSE(item("update-automatic")->isEnabled());
}

TEST_F(UpdateSettingsView, TheSwitchStaysOffWhileTheUpdaterDoesNotRun) {
    ASSERT_TRUE(root_);
    set("isRunning", false);
    EXPECT_FALSE(item("update-automatic")->isEnabled());
    // The click lands on a disabled switch, so neither its own checked state nor the updater's
    // property may change.
    click("update-automatic");
    EXPECT_FALSE(item("update-automatic")->property("checked").toBool());
    EXPECT_FALSE(updater_->property("automaticallyChecksForUpdates").toBool());
    set("isRunning", true);
    EXPECT_TRUE(item("update-automatic")->isEnabled());
}

TEST_F(UpdateSettingsView, WaitingForIdleHidesUpdating) {
    ASSERT_TRUE(root_);
    struct State {
        bool waiting;
        bool inProgress;
        bool waitingShown;
        bool updatingShown;
    };
    // With both flags set, as in {true, true, true, false}, only the waiting row may show. The
    // rows share one updater, so each sets both flags and inherits nothing from the row before.
    for (const State& state : {State{false, false, false, false}, State{false, true, false, true},
                               State{true, true, true, false}, State{true, false, true, false}}) {
        // Names the failing row by its two inputs run together, for example "falsetrue" for an
        // update in progress that is not waiting.
        SCOPED_TRACE(::testing::Message() << state.waiting << state.inProgress);
        set("isWaitingForIdle", state.waiting);
        set("isUpdateInProgress", state.inProgress);
        EXPECT_EQ(shown("update-waiting"), state.waitingShown);
        EXPECT_EQ(shown("update-in-progress"), state.updatingShown);
    }
}

TEST_F(UpdateSettingsView, ToggleWritesBackAndCheckActsOnlyWhenAllowed) {
    ASSERT_TRUE(root_);
    click("update-automatic");
    EXPECT_TRUE(updater_->property("automaticallyChecksForUpdates").toBool());
    set("automaticallyChecksForUpdates", false);
    // The property is changed from the updater's side after a click, which shows that the click
    // did not cut the switch off from the updater's value.
    EXPECT_FALSE(item("update-automatic")->property("checked").toBool());

    EXPECT_FALSE(item("update-check")->isEnabled());
    click("update-check");
    EXPECT_EQ(updater_->property("checks").toInt(), 0);
    set("canCheckForUpdates", true);
    click("update-check");
    // Exactly one: the earlier click on the disabled button must not be counted, not even late.
    EXPECT_EQ(updater_->property("checks").toInt(), 1);
}

// The dialog over the same stand-in: each answer the user waits for is shown, failures included.
class UpdateDialogView : public UpdateSettingsView {
protected:
    // The base constructor has already made the engine and the updater that the dialog is given
    // here. If the document's root is not a window, the cast gives null and the expectation fails.
    UpdateDialogView() {
        QQmlComponent component(&fixture_.engine(),
                                ZelloriApp::documentUrl(QStringLiteral("UpdateDialog.qml")));
        dialog_.reset(qobject_cast<QQuickWindow*>(component.createWithInitialProperties(
            {{"updater", QVariant::fromValue(updater_.get())}})));
        EXPECT_TRUE(dialog_) << component.errorString().toStdString();
    }
    bool dialogShown() { return dialog_->isVisible(); }
    QString dialogText(const char* name) {
        QObject* found = QmlFixture::find(dialog_->contentItem(), name);
        EXPECT_NE(found, nullptr) << name;
        return found ? found->property("text").toString() : QString();
    }
    // Unlike `item`, a missing name counts as not shown and records no failure, so it also suits
    // controls the dialog may not have at the moment.
    bool dialogItemShown(const char* name) {
        auto* found = qobject_cast<QQuickItem*>(QmlFixture::find(dialog_->contentItem(), name));
        return found && found->isVisible();
    }
    // The dialog is a window of its own: its buttons are pressed through their signal.
    void press(const char* name) {
        // Emitting the signal ignores whether the button is visible or enabled, so tests check
        // that it is shown before pressing it. The assertion leaves only this helper, and the test
        // goes on.
        QObject* button = QmlFixture::find(dialog_->contentItem(), name);
        ASSERT_NE(button, nullptr) << name;
        QMetaObject::invokeMethod(button, "clicked");
        QmlFixture::settle();
    }
    // Untyped parameters of QML functions are passed as QVariant, hence the wrapping; an invalid
    // argument means a call without one. The `failed` signal declares a string, so tests invoke it
    // directly with a QString.
    void call(const char* method, const QVariant& argument = {}) {
        if (argument.isValid())
            QMetaObject::invokeMethod(updater_.get(), method, Q_ARG(QVariant, argument));
        else
            QMetaObject::invokeMethod(updater_.get(), method);
        QmlFixture::settle();
    }

    // Destroyed before the base's members, so the dialog goes before the updater it shows and the
    // engine it came from.
    std::unique_ptr<QQuickWindow> dialog_;
};

TEST_F(UpdateDialogView, AnInstallStaysShownUntilItFailsAndSaysWhy) {
    ASSERT_TRUE(dialog_);
    EXPECT_FALSE(dialogShown());
    call("offer", "2.0");
    ASSERT_TRUE(dialogShown());
    EXPECT_EQ(dialogText("update-dialog-title"), "A new version of Zellori is available.");
    EXPECT_TRUE(dialogItemShown("update-install"));

    press("update-install");
    // Installing also clears `hasOffer`, so from here the dialog has to stay open without an
    // offer.
    ASSERT_TRUE(updater_->property("isInstalling").toBool());
    EXPECT_TRUE(dialogShown()) << "an install under way is not an update that went away";
    EXPECT_EQ(dialogText("update-dialog-title"), "Installing the update\u2026");
    EXPECT_TRUE(dialogItemShown("update-dialog-progress"));
    EXPECT_FALSE(dialogItemShown("update-install"));

    const QString why = "The update archive is not signed with Zellori's release key.";
    // The failure arrives while `isInstalling` is still true and the flag falls afterwards; the
    // dialog must keep the reason on screen through that change.
    QMetaObject::invokeMethod(updater_.get(), "failed", Q_ARG(QString, why));
    set("isInstalling", false);
    EXPECT_TRUE(dialogShown());
    EXPECT_EQ(dialogText("update-dialog-title"), "The update could not be installed.");
    EXPECT_EQ(dialogText("update-dialog-message"), why);
    EXPECT_FALSE(dialogItemShown("update-dialog-progress"));
    ASSERT_TRUE(dialogItemShown("update-ok"));
    press("update-ok");
    EXPECT_FALSE(dialogShown());
}

TEST_F(UpdateDialogView, ACheckThatFailsOrFindsNothingIsAnswered) {
    ASSERT_TRUE(dialog_);
    const QString why = "The update server could not be reached.";
    QMetaObject::invokeMethod(updater_.get(), "failed", Q_ARG(QString, why));
    QmlFixture::settle();
    ASSERT_TRUE(dialogShown());
    // The same signal as in the install test, but with no install under way, must give the title
    // about checking.
    EXPECT_EQ(dialogText("update-dialog-title"), "Zellori could not check for updates.");
    EXPECT_EQ(dialogText("update-dialog-message"), why);
    EXPECT_FALSE(dialogItemShown("update-install"));

    call("upToDate");
    EXPECT_EQ(dialogText("update-dialog-title"), "You're up to date.");
    EXPECT_EQ(dialogText("update-dialog-message"), "Zellori 1.0.0 (1) is the newest version.");
    dialog_->close();
    QmlFixture::settle();
    EXPECT_FALSE(dialogShown());
}

}  // namespace
}  // namespace zellori
