// The remote-access settings over a stand-in controller and stand-in owner approvals that record
// what the views ask of them, with the owner's real device list: what each state shows, the
// confirmations in front of enabling and of owner decisions, and the code that is sent.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <QJSValue>
#include <QQmlComponent>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTest>

#include "Zellori/core/remote_access/owner_device_model.h"
#include "Zellori/ui/tests/qml_fixture.h"
#include "Zellori/ui/zellori_app.h"
#include "testing/temporary_directory.h"

namespace zellori {
namespace {

using testing::QmlFixture;

// The controller's and the owner approvals' observable state with its initial values; each call
// is recorded as its name and arguments joined by "|".
const char* const accessSource = R"(
import QtQuick
QtObject {
    property string status: "Access to this computer is off."
    property bool enabled: false
    property string matchingCode: ""
    property string error: ""
    property bool busy: false
    property var calls: []
    function record(call) { calls = calls.concat([call]) }
    function enable() { record("enable") }
    function disable() { record("disable") }
    function retry() { record("retry") }
}
)";
// The action's arguments are joined in call order, and an empty one leaves nothing between its
// bars: revoking d2 without a code gives "ownerAction|d2|revoke||false".
const char* const approvalsSource = R"(
import QtQuick
QtObject {
    property QtObject devices: null
    property bool ownerBusy: false
    property string ownerMessage: ""
    property var calls: []
    function record(call) { calls = calls.concat([call]) }
    function refreshOwner() { record("refreshOwner") }
    function ownerAction(deviceId, action, code, allowChat) {
        record(["ownerAction", deviceId, action, code, allowChat].join("|"))
    }
}
)";

// Fills the fields in the order in which the struct declares them. The fourth is the same for
// every device, as no test here varies it.
RemoteAccessOwnerDevice device(const std::string& id, const std::string& name,
                               const std::string& user, const std::string& status,
                               const std::string& fingerprint) {
    return {id, name, user, 3, status, fingerprint};
}

class RemoteAccessSettingsView : public ::testing::Test {
protected:
    RemoteAccessSettingsView() {
        QObject::connect(&fixture_.engine(), &QQmlEngine::warnings,
                         [this](const QList<QQmlError>& errors) {
                             for (const QQmlError& error : errors)
                                 warnings_ << error.toString();
                         });
        access_ = standIn(accessSource);
        approvals_ = standIn(approvalsSource);
        if (approvals_)
            approvals_->setProperty("devices", QVariant::fromValue<QObject*>(&devices_));
    }

    std::unique_ptr<QObject> standIn(const char* source) {
        QQmlComponent component(&fixture_.engine());
        component.setData(source, QUrl());
        std::unique_ptr<QObject> object(component.create());
        // EXPECT rather than ASSERT, since a failing ASSERT returns without a value and this
        // function has to return one.
        EXPECT_TRUE(object) << component.errorString().toStdString();
        return object;
    }

    // Runs after the test body, so a QML warning such as a failed binding or a call on null fails
    // the test even when its own checks passed.
    ~RemoteAccessSettingsView() override {
        EXPECT_TRUE(warnings_.isEmpty()) << warnings_.join("\n").toStdString();
    }

    QQuickItem* open(bool ownerApprovalsShown = false, bool withAccess = true) {
        QVariantMap properties{{"ownerApprovalsShown", ownerApprovalsShown},
                               {"loginUserName", "alice"}};
        // Without access the two properties are not passed at all, so the view keeps whatever it
        // declares for them itself.
        if (withAccess) {
            properties.insert("access", QVariant::fromValue(access_.get()));
            properties.insert("approvals", QVariant::fromValue(approvals_.get()));
        }
        // A second open() in one test replaces the first view and deletes it, so rows and items
        // have to be looked up again. On failure root_ becomes null, which is why tests wrap the
        // call in ASSERT_TRUE.
        root_ = fixture_.create("RemoteAccessSettings.qml", properties, QSize(640, 1200));
        return root_;
    }

    // Searches the whole view unless `under` is given. Names inside a device row repeat in every
    // row, so lookups there pass the row; without it the first row's item would be found.
    QQuickItem* item(const QString& name, QObject* under = nullptr) {
        auto* found = qobject_cast<QQuickItem*>(QmlFixture::find(under ? under : root_, name));
        EXPECT_NE(found, nullptr) << name.toStdString();
        return found;
    }
    // A missing item fails the test through item() even where false is expected, so
    // EXPECT_FALSE(shown(...)) means that the item exists and is hidden, and a misspelt name
    // cannot pass.
    bool shown(const QString& name, QObject* under = nullptr) {
        QQuickItem* found = item(name, under);
        return found && found->isVisible();
    }
    void click(const QString& name, QObject* under = nullptr) { fixture_.click(item(name, under)); }
    void type(QQuickItem* field, const QString& text) {
        // A failing ASSERT leaves only this helper; the calling test goes on.
        ASSERT_TRUE(field);
        // Key events are sent to the window, which passes them to the item with focus.
        field->forceActiveFocus();
        // One key click for each character, so the field's own input handling takes part.
        // Characters outside Latin-1 have no toLatin1() value and cannot be typed this way; an
        // empty text only moves the focus.
        for (const QChar character : text)
            QTest::keyClick(&fixture_.window(), character.toLatin1());
        QmlFixture::settle();
    }

    // A dialog's message or button.
    QQuickItem* inDialog(QObject* dialog, const QString& name) {
        // A dialog is a popup and not an item, so its visual tree is reached through these two
        // properties. The message and the buttons may sit in either; the content is searched
        // first.
        for (const char* part : {"contentItem", "footer"}) {
            if (QObject* found = QmlFixture::find(dialog->property(part).value<QObject*>(), name))
                return qobject_cast<QQuickItem*>(found);
        }
        ADD_FAILURE() << name.toStdString();
        return nullptr;
    }
    // `opened` is true only while the dialog is visible and no enter or exit transition is
    // running, so it is read after a settle, which each click has already done.
    static bool isOpen(QObject* dialog) { return dialog && dialog->property("opened").toBool(); }

    // The controller's calls, then the owner approvals'.
    QStringList calls() {
        QStringList all;
        for (QObject* standIn : {access_.get(), approvals_.get()}) {
            QVariant calls = standIn->property("calls");
            // A JavaScript array in a `var` property can reach C++ wrapped in a QJSValue, which
            // has to be unwrapped before toStringList() can read it.
            if (calls.canConvert<QJSValue>())
                calls = calls.value<QJSValue>().toVariant();
            all << calls.toStringList();
        }
        return all;
    }
    // Names of the visible parts of the "Access to this computer" section, in order.
    QStringList accessParts() {
        QStringList names;
        // Looks at direct children only. A visible child without an objectName adds an empty
        // string, so a new unnamed part makes the exact comparisons fail.
        for (QQuickItem* child : item("mac-access-content")->childItems()) {
            if (child->isVisible())
                names << child->objectName();
        }
        return names;
    }
    // Visible rows only: a hidden owner section gives an empty list even when the model has
    // devices.
    QList<QQuickItem*> rows() { return QmlFixture::findAll(root_, "mac-owner-device"); }

    QmlFixture fixture_;
    RemoteAccessOwnerDeviceModel devices_;
    std::unique_ptr<QObject> access_;
    std::unique_ptr<QObject> approvals_;
    QQuickItem* root_ = nullptr;
    QStringList warnings_;
};

TEST_F(RemoteAccessSettingsView, ShowsTheCodeAndTheErrorOnlyWhilePresent) {
    ASSERT_TRUE(open());
    EXPECT_EQ(accessParts(), QStringList({"mac-access-status", "mac-access-controls"}));
    EXPECT_TRUE(shown("mac-access-footer"));
    EXPECT_FALSE(shown("mac-access-progress"));
    EXPECT_EQ(item("mac-access-status")->property("text").toString(),
              "Access to this computer is off.");

    // Set while the view is open, so the parts have to appear through bindings and not just from
    // the values at creation.
    access_->setProperty("matchingCode", "7QK2M9XW4D");
    access_->setProperty("error", "The SSH server is off.");
    QmlFixture::settle();
    EXPECT_EQ(accessParts(), QStringList({"mac-access-status", "mac-access-matching-code-row",
                                          "mac-access-matching-code-caption", "mac-access-error",
                                          "mac-access-controls"}));
    EXPECT_EQ(item("mac-access-matching-code")->property("text").toString(), "7QK2M9XW4D");
    EXPECT_EQ(item("mac-access-error")->property("text").toString(), "The SSH server is off.");

    // An empty string counts as absent: the code's row, its caption and the error have to go
    // again, not stay as blank lines.
    access_->setProperty("matchingCode", "");
    access_->setProperty("error", "");
    QmlFixture::settle();
    EXPECT_EQ(accessParts(), QStringList({"mac-access-status", "mac-access-controls"}));
}

TEST_F(RemoteAccessSettingsView, BusyDisablesEveryControl) {
    ASSERT_TRUE(open());
    const QStringList buttons{"mac-access-enable", "mac-access-retry", "mac-access-remote-login"};
    // Enabled beforehand, so the disabled state below can only come from `busy`.
    for (const QString& name : buttons)
        EXPECT_TRUE(item(name)->isEnabled()) << name.toStdString();

    access_->setProperty("busy", true);
    QmlFixture::settle();
    EXPECT_TRUE(shown("mac-access-progress"));
    for (const QString& name : buttons)
        EXPECT_FALSE(item(name)->isEnabled()) << name.toStdString();
    // Disabling is offered only while access is on, so `enabled` is switched on to check that
    // button under `busy` as well.
    access_->setProperty("enabled", true);
    QmlFixture::settle();
    EXPECT_FALSE(item("mac-access-disable")->isEnabled());
    // Clicks on disabled buttons must not reach the controller, so the record stays empty.
    click("mac-access-retry");
    click("mac-access-disable");
    EXPECT_EQ(calls(), QStringList());
}

TEST_F(RemoteAccessSettingsView, ControlsCallTheController) {
    ASSERT_TRUE(open());
    // The signal is declared in QML and has no C++ member to point to, hence the string form. The
    // spy has to exist before the click it counts.
    QSignalSpy remoteLogin(root_, SIGNAL(remoteLoginSettingsRequested()));
    access_->setProperty("enabled", true);
    QmlFixture::settle();
    EXPECT_FALSE(shown("mac-access-enable"));
    EXPECT_EQ(item("mac-access-disable")->property("text").toString(), "Disable access");

    click("mac-access-disable");
    click("mac-access-retry");
    click("mac-access-remote-login");
    // Three clicks give two calls: the remote login button asks through the view's signal and
    // leaves the controller alone.
    EXPECT_EQ(calls(), QStringList({"disable", "retry"}));
    EXPECT_EQ(remoteLogin.count(), 1);
}

TEST_F(RemoteAccessSettingsView, EnablingAsksFirst) {
    ASSERT_TRUE(open());
    // The dialog exists while closed, so one pointer serves for both rounds of opening it.
    QObject* dialog = QmlFixture::find(root_, "mac-access-enable-dialog");
    ASSERT_TRUE(dialog);
    EXPECT_FALSE(isOpen(dialog));
    EXPECT_EQ(item("mac-access-enable")->property("text").toString(),
              "Enable access to this computer\u2026");

    click("mac-access-enable");
    EXPECT_TRUE(isOpen(dialog));
    EXPECT_TRUE(root_->property("confirmEnable").toBool());
    EXPECT_EQ(dialog->property("title").toString(), "Allow owner-approved SSH access?");
    EXPECT_EQ(
        inDialog(dialog, "mac-access-enable-message")->property("text").toString(),
        "After you approve this device on the owner's computer, Zellori can run commands and "
        "change "
        "files as alice on this computer. The app adds one restricted loopback-only SSH key; it "
        "does not change other keys, open a public port, enable the SSH server for everyone, "
        "or install another app. You can disable access here at any time.");
    // Cancelling has to close the dialog, reset `confirmEnable` and call nothing.
    fixture_.click(inDialog(dialog, "mac-access-enable-cancel"));
    EXPECT_FALSE(isOpen(dialog));
    EXPECT_FALSE(root_->property("confirmEnable").toBool());
    EXPECT_EQ(calls(), QStringList());

    // Opens again after the cancel, which shows that the first round left nothing behind that
    // blocks a second.
    click("mac-access-enable");
    QQuickItem* confirm = inDialog(dialog, "mac-access-enable-confirm");
    EXPECT_EQ(confirm->property("text").toString(), "Request owner approval");
    fixture_.click(confirm);
    EXPECT_FALSE(isOpen(dialog));
    EXPECT_FALSE(root_->property("confirmEnable").toBool());
    // One entry after two openings: only the confirm button enables, not the button that opens the
    // dialog.
    EXPECT_EQ(calls(), QStringList({"enable"}));
}

TEST_F(RemoteAccessSettingsView, WithoutAControllerShowsAnEmptyStateQuietly) {
    // The owner section is shown but has no object behind it, so its bindings meet null as well.
    ASSERT_TRUE(open(true, false));
    EXPECT_EQ(item("mac-access-status")->property("text").toString(), "");
    EXPECT_FALSE(item("mac-owner-refresh")->isEnabled());
    // These clicks have no visible result to check. What counts is that handlers without a
    // controller raise no QML warning, which the fixture's destructor checks.
    click("mac-access-enable");
    QObject* dialog = QmlFixture::find(root_, "mac-access-enable-dialog");
    fixture_.click(inDialog(dialog, "mac-access-enable-confirm"));
    click("mac-access-retry");
    EXPECT_TRUE(rows().isEmpty());
}

TEST_F(RemoteAccessSettingsView, OwnerSectionOnlyOnTheOwnersComputer) {
    // The device is in the list before either view opens, so the empty rows below come from the
    // hidden section and not from an empty list.
    devices_.setDevices({device("d1", "Studio", "bob", "pending", "fp")});
    ASSERT_TRUE(open(false));
    EXPECT_FALSE(shown("mac-owner-section"));
    EXPECT_FALSE(shown("mac-owner-footer"));
    EXPECT_TRUE(rows().isEmpty());

    // Replaces the first view; the lookups that follow search the new one.
    ASSERT_TRUE(open(true));
    EXPECT_TRUE(shown("mac-owner-section"));
    EXPECT_TRUE(shown("mac-owner-footer"));
    EXPECT_EQ(rows().size(), 1);
}

TEST_F(RemoteAccessSettingsView, OwnerRefreshMessageAndBusy) {
    ASSERT_TRUE(open(true));
    EXPECT_FALSE(shown("mac-owner-message"));
    click("mac-owner-refresh");
    EXPECT_EQ(calls(), QStringList({"refreshOwner"}));

    // Filled after the view has opened, so the row has to appear through the model's change
    // signals.
    devices_.setDevices({device("d1", "Studio", "bob", "pending", "fp")});
    approvals_->setProperty("ownerMessage", "Access revoked.");
    approvals_->setProperty("ownerBusy", true);
    QmlFixture::settle();
    EXPECT_EQ(item("mac-owner-message")->property("text").toString(), "Access revoked.");
    EXPECT_FALSE(item("mac-owner-refresh")->isEnabled());
    // ASSERT, because rows()[0] on an empty list would be out of range.
    ASSERT_EQ(rows().size(), 1);
    EXPECT_FALSE(rows()[0]->isEnabled());
    // The button counts as disabled through its row: isEnabled() is false for an item inside a
    // disabled parent.
    EXPECT_FALSE(item("mac-owner-device-revoke", rows()[0])->isEnabled());

    approvals_->setProperty("ownerBusy", false);
    QmlFixture::settle();
    EXPECT_TRUE(rows()[0]->isEnabled());
    EXPECT_TRUE(item("mac-owner-refresh")->isEnabled());
}

TEST_F(RemoteAccessSettingsView, ApprovalNeedsTenCharactersAfterTrimming) {
    devices_.setDevices({device("d1", "Studio", "bob", "pending", "SHA256:Xy/z+1")});
    const struct {
        const char* typed;
        // " abcdef0123 " has 12 characters typed and 10 after trimming, so it is accepted; "
        // abcdef012  " has 13 typed but only 9 left. The plain entries of 9 and 11 characters show
        // that the length must be exactly 10.
        bool enabled;
    } cases[] = {
        {" abcdef0123 ", true}, {"abcdef0123", true},     {"abcdef012", false},
        {"abcdef01234", false}, {"  abcdef012  ", false}, {"", false},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.typed);
        // A new view for each case gives an empty code field; otherwise the text would add up from
        // case to case.
        ASSERT_TRUE(open(true));
        ASSERT_EQ(rows().size(), 1);
        type(item("mac-owner-device-code", rows()[0]), entry.typed);
        EXPECT_EQ(item("mac-owner-device-approve", rows()[0])->isEnabled(), entry.enabled);
    }
}

TEST_F(RemoteAccessSettingsView, ApprovalSendsTheTrimmedUpperCaseCode) {
    devices_.setDevices({device("d1", "Studio", "bob", "pending", "SHA256:Xy/z+1")});
    ASSERT_TRUE(open(true));
    // value(0) gives null for an empty list, which the ASSERT reports instead of reading out of
    // range.
    QQuickItem* row = rows().value(0);
    ASSERT_TRUE(row);
    EXPECT_EQ(item("mac-owner-device-title", row)->property("text").toString(),
              "Studio \u2014 bob");
    EXPECT_EQ(item("mac-owner-device-status", row)->property("text").toString(), "pending");
    EXPECT_EQ(item("mac-owner-device-fingerprint", row)->property("text").toString(),
              "SHA256:Xy/z+1");
    // Typed with spaces and in lower case: the message and the sent call must both carry
    // ABCDEF0123.
    type(item("mac-owner-device-code", row), " abcdef0123 ");
    QObject* dialog = QmlFixture::find(row, "mac-owner-decision-dialog");
    ASSERT_TRUE(dialog);

    click("mac-owner-device-approve", row);
    ASSERT_TRUE(isOpen(dialog));
    EXPECT_EQ(dialog->property("title").toString(), "Approve this exact computer?");
    EXPECT_EQ(inDialog(dialog, "mac-owner-decision-message")->property("text").toString(),
              "Studio\nLogin: bob\nSHA256:Xy/z+1\nMatching code: ABCDEF0123\n"
              "SSH only; no chat account access.");
    fixture_.click(inDialog(dialog, "mac-owner-decision-cancel"));
    EXPECT_FALSE(isOpen(dialog));
    EXPECT_EQ(calls(), QStringList());

    // The typed code outlives the cancel, so Approve can be clicked again without retyping. Only
    // the chat choice changes, and with it the last line of the message.
    click("mac-owner-device-allow-chat", row);
    click("mac-owner-device-approve", row);
    EXPECT_EQ(inDialog(dialog, "mac-owner-decision-message")->property("text").toString(),
              "Studio\nLogin: bob\nSHA256:Xy/z+1\nMatching code: ABCDEF0123\n"
              "Also grants use of your chat account and tools.");
    QQuickItem* confirm = inDialog(dialog, "mac-owner-decision-confirm");
    EXPECT_EQ(confirm->property("text").toString(), "Approve as Administrator\u2026");
    fixture_.click(confirm);
    EXPECT_FALSE(isOpen(dialog));
    // The four arguments are the device id, the action, the cleaned code and the chat choice. The
    // single entry also shows that the cancelled round sent nothing.
    EXPECT_EQ(calls(), QStringList({"ownerAction|d1|approve|ABCDEF0123|true"}));
    // Trimming and upper case apply to what is shown and sent; the row keeps the text just as it
    // was typed.
    EXPECT_EQ(row->property("code").toString(), " abcdef0123 ") << "kept after the decision";
}

TEST_F(RemoteAccessSettingsView, ADeviceNotPendingCanOnlyBeRevoked) {
    devices_.setDevices({device("d2", "Mini", "carol", "active", "SHA256:abc")});
    ASSERT_TRUE(open(true));
    QQuickItem* row = rows().value(0);
    ASSERT_TRUE(row);
    // The three approval controls still exist in the row and are only hidden, as shown() would
    // fail on a missing one.
    EXPECT_FALSE(shown("mac-owner-device-code", row));
    EXPECT_FALSE(shown("mac-owner-device-allow-chat", row));
    EXPECT_FALSE(shown("mac-owner-device-approve", row));
    EXPECT_TRUE(shown("mac-owner-device-revoke", row));

    click("mac-owner-device-revoke", row);
    QObject* dialog = QmlFixture::find(row, "mac-owner-decision-dialog");
    ASSERT_TRUE(isOpen(dialog));
    EXPECT_EQ(dialog->property("title").toString(), "Revoke this computer's access?");
    EXPECT_EQ(inDialog(dialog, "mac-owner-decision-message")->property("text").toString(),
              "Mini\nLogin: carol\nSHA256:abc\nExisting SSH connections will be closed.");
    QQuickItem* confirm = inDialog(dialog, "mac-owner-decision-confirm");
    EXPECT_EQ(confirm->property("text").toString(), "Revoke as Administrator\u2026");
    fixture_.click(confirm);
    // No code was typed and chat was not ticked, so the code is empty between its bars and the
    // last argument is false.
    EXPECT_EQ(calls(), QStringList({"ownerAction|d2|revoke||false"}));
}

TEST_F(RemoteAccessSettingsView, RowsFollowTheListByDeviceId) {
    devices_.setDevices({device("d1", "Studio", "bob", "pending", "fp1"),
                         device("d2", "Mini", "carol", "pending", "fp2")});
    ASSERT_TRUE(open(true));
    ASSERT_EQ(rows().size(), 2);
    // Marks the second row with text that exists only in the view, so a row made anew would be
    // told from the old one by its empty field.
    type(item("mac-owner-device-code", rows()[1]), "abc");

    // One call removes d1, puts d3 first and changes the status of d2. The row of d2 has to
    // survive with its text while its status and controls update.
    devices_.setDevices({device("d3", "Air", "dave", "pending", "fp3"),
                         device("d2", "Mini", "carol", "active", "fp2")});
    QmlFixture::settle();
    ASSERT_EQ(rows().size(), 2);
    EXPECT_EQ(item("mac-owner-device-title", rows()[0])->property("text").toString(),
              "Air \u2014 dave");
    EXPECT_EQ(rows()[0]->property("code").toString(), "");
    // Looked up again after the change, since rows of removed devices may be gone.
    QQuickItem* mini = rows()[1];
    EXPECT_EQ(mini->property("code").toString(), "abc") << "the row of a device that stays";
    EXPECT_EQ(item("mac-owner-device-status", mini)->property("text").toString(), "active");
    EXPECT_FALSE(shown("mac-owner-device-approve", mini));

    devices_.setDevices({});
    QmlFixture::settle();
    EXPECT_TRUE(rows().isEmpty());
}

// The settings window as the app makes it, its sections bound to the app's own remote access.
TEST(SettingsWindow, HoldsTheAccessSectionsBoundToTheApp) {
    const testing::TemporaryDirectory data;
    ZelloriApp app(std::make_unique<AppModel>(QString::fromStdString(data.path().string())));
    QQmlEngine engine;
    ZelloriApp::prepareEngine(engine);
    QStringList warnings;
    QObject::connect(&engine, &QQmlEngine::warnings, [&](const QList<QQmlError>& errors) {
        for (const QQmlError& error : errors)
            warnings << error.toString();
    });
    QQmlComponent component(&engine,
                            ZelloriApp::documentUrl(QStringLiteral("ZelloriSettings.qml")));
    std::unique_ptr<QObject> window(component.create());
    ASSERT_TRUE(window) << component.errorString().toStdString();
    qobject_cast<QWindow*>(window.get())->show();
    QmlFixture::settle();

    QObject* section = QmlFixture::find(qobject_cast<QQuickWindow*>(window.get())->contentItem(),
                                        "remoteAccessSettings");
    ASSERT_TRUE(section);
    EXPECT_EQ(section->property("access").value<QObject*>(), app.remoteAccess());
    EXPECT_EQ(section->property("approvals").value<QObject*>(), app.ownerApprovals());
    EXPECT_EQ(section->property("loginUserName").toString(), app.loginUserName());
    EXPECT_EQ(section->property("ownerApprovalsShown").toBool(), ZelloriApp::ownerApprovalsShown());
    EXPECT_FALSE(app.loginUserName().isEmpty());
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join("\n").toStdString();
}

TEST(OwnerApprovals, ShownOnlyWithTheOwnersRuntimeConfiguration) {
    const testing::TemporaryDirectory home;
    // HOME belongs to the whole process, so it is put back at the end for the tests that run after
    // this one. The checks in between are EXPECTs, which do not leave the test early.
    const QByteArray savedHome = qgetenv("HOME");
    qputenv("HOME", QByteArray::fromStdString(home.path().string()));
    const std::filesystem::path runtime = home.path() / ".config" / "zellori" / "runtime";

    EXPECT_FALSE(ZelloriApp::ownerApprovalsShown());
    std::filesystem::create_directories(runtime);
    // The temporary stream closes at the end of the statement, so the file exists for the next
    // check. Its text is not valid JSON, which shows that only its presence counts.
    std::ofstream(runtime / "config-nixos-decisions.json") << "not read";
    EXPECT_TRUE(ZelloriApp::ownerApprovalsShown());
    // The folder stays, so this shows that the folder alone is not enough, and that the answer is
    // worked out anew on each call.
    std::filesystem::remove(runtime / "config-nixos-decisions.json");
    EXPECT_FALSE(ZelloriApp::ownerApprovalsShown());

    qputenv("HOME", savedHome);
}

}  // namespace
}  // namespace zellori
