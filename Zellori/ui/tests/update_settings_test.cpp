// The settings window's "Updates" section over a stand-in updater: what each state shows, the
// toggle writing back, and the check button.
#include <gtest/gtest.h>

#include <QJSValue>
#include <QQmlComponent>
#include <QQuickItem>
#include <QTest>

#include "Zellori/ui/tests/qml_fixture.h"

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
    property string versionText: "1.0.0 (1)"
    property int checks: 0
    function checkForUpdates() { checks += 1 }
}
)qml";

class UpdateSettingsView : public ::testing::Test {
protected:
    UpdateSettingsView() {
        QQmlComponent component(&fixture_.engine());
        component.setData(standInSource, QUrl());
        updater_.reset(component.create());
        EXPECT_TRUE(updater_) << component.errorString().toStdString();
        root_ =
            fixture_.create("UpdateSettings.qml",
                            {{"updater", QVariant::fromValue(updater_.get())}}, QSize(600, 400));
    }

    QQuickItem* item(const QString& name) {
        auto* found = qobject_cast<QQuickItem*>(QmlFixture::find(root_, name));
        EXPECT_NE(found, nullptr) << name.toStdString();
        return found;
    }
    bool shown(const QString& name) {
        QQuickItem* found = item(name);
        return found && found->isVisible();
    }
    void set(const char* property, const QVariant& value) {
        updater_->setProperty(property, value);
        QmlFixture::settle();
    }
    void click(const QString& name) { fixture_.click(item(name)); }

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
    EXPECT_TRUE(shown("update-warning"));
    EXPECT_EQ(item("update-warning-text")->property("text").toString(),
              "The update server could not be reached.");
    set("configurationError", "Automatic updates are not configured in this build.");
    set("isConfigured", false);
    EXPECT_EQ(item("update-warning-text")->property("text").toString(),
              "Automatic updates are not configured in this build.");
    EXPECT_FALSE(item("update-automatic")->isEnabled());
}

TEST_F(UpdateSettingsView, WaitingForIdleHidesUpdating) {
    ASSERT_TRUE(root_);
    struct State {
        bool waiting;
        bool inProgress;
        bool waitingShown;
        bool updatingShown;
    };
    for (const State& state : {State{false, false, false, false}, State{false, true, false, true},
                               State{true, true, true, false}, State{true, false, true, false}}) {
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
    EXPECT_FALSE(item("update-automatic")->property("checked").toBool());

    EXPECT_FALSE(item("update-check")->isEnabled());
    click("update-check");
    EXPECT_EQ(updater_->property("checks").toInt(), 0);
    set("canCheckForUpdates", true);
    click("update-check");
    EXPECT_EQ(updater_->property("checks").toInt(), 1);
}

}  // namespace
}  // namespace zellori
