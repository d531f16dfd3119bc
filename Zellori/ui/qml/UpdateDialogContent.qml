// The update dialog's content: what it has to say, the install's progress, what is new and its
// buttons. In a file of its own, loaded while the dialog shows, so that a start loads none of
// the types below.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zellori.Ui

ColumnLayout {
    // The dialog the content is shown in, with its updater and what it has to say.
    required property UpdateDialog dialog

    spacing: 10

    Label {
        objectName: "update-dialog-title"
        Layout.fillWidth: true
        font.bold: true
        wrapMode: Text.Wrap
        text: dialog.failed ? (dialog.failedInstalling ? "The update could not be installed."
                                                       : "Zellori could not check for updates.")
              : dialog.upToDate ? "You're up to date."
              : dialog.installing ? "Installing the update\u2026"
              : "A new version of Zellori is available."
    }
    Label {
        objectName: "update-dialog-message"
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        text: !dialog.updater ? ""
              : dialog.failed ? dialog.failure
              : dialog.upToDate ? "Zellori " + dialog.updater.versionText + " is the newest version."
              : dialog.installing ? "Zellori " + dialog.updater.availableVersion
                                    + " is being downloaded, checked and installed."
              : "Zellori " + dialog.updater.offeredVersion + " is available. You have "
                + dialog.updater.versionText + "."
    }
    ProgressBar {
        objectName: "update-dialog-progress"
        Layout.fillWidth: true
        visible: dialog.installing && !dialog.answered
        indeterminate: true
        Accessible.name: "Installing"
    }
    ScrollView {
        Layout.fillWidth: true
        Layout.fillHeight: true
        visible: dialog.offering && !dialog.answered
        TextArea {
            objectName: "update-dialog-notes"
            Accessible.name: "What is new"
            readOnly: true
            wrapMode: Text.Wrap
            text: dialog.updater ? dialog.updater.offeredNotes : ""
        }
    }
    Item {
        Layout.fillHeight: true
        visible: !dialog.offering || dialog.answered
    }
    RowLayout {
        Layout.fillWidth: true
        Item { Layout.fillWidth: true }
        Button {
            objectName: "update-later"
            visible: dialog.offering && !dialog.answered
            text: "Later"
            onClicked: dialog.updater.postponeUpdate()
        }
        Button {
            objectName: "update-install"
            visible: dialog.offering && !dialog.answered
            text: "Install"
            highlighted: true
            onClicked: dialog.updater.installUpdate()
        }
        Button {
            objectName: "update-ok"
            visible: dialog.answered
            text: "OK"
            onClicked: dialog.dismiss()
        }
    }
}
