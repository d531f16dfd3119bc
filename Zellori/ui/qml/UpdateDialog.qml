// The updater's own dialog: an update that was found, with what is new, "Install" and "Later";
// the install under way; after a check the user asked for, that this is the newest version; or
// why a check or an install the user asked for failed.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

ApplicationWindow {
    id: dialog

    property QtObject updater: null
    // Set when a check the user asked for found nothing newer.
    property bool upToDate: false
    // Why the last check or install the user asked for failed; empty when none did.
    property string failure: ""
    property bool failedInstalling: false

    readonly property bool installing: !!updater && updater.isInstalling
    readonly property bool offering: !!updater && updater.hasOffer
    readonly property bool failed: failure.length > 0
    readonly property bool answered: upToDate || failed

    objectName: "update-dialog"
    title: "Software Update"
    width: 460
    height: 300
    visible: false
    flags: Qt.Dialog

    // Shown while there is something to say; a window the user closed opens again for the next.
    function refresh() {
        if (offering || installing || answered) {
            show()
            raise()
            requestActivate()
        } else {
            close()
        }
    }
    function dismiss() {
        upToDate = false
        failure = ""
        close()
    }

    Connections {
        target: dialog.updater
        function onUpToDate() {
            dialog.failure = ""
            dialog.upToDate = true
            dialog.refresh()
        }
        function onOfferChanged() {
            if (dialog.updater.hasOffer) {
                dialog.upToDate = false
                dialog.failure = ""
            }
            dialog.refresh()
        }
        function onIsInstallingChanged() { dialog.refresh() }
        function onFailed(description) {
            dialog.failedInstalling = dialog.updater.isInstalling
            dialog.upToDate = false
            dialog.failure = description
            dialog.refresh()
        }
    }

    onClosing: {
        if (dialog.offering)
            dialog.updater.postponeUpdate()
        dialog.upToDate = false
        dialog.failure = ""
    }

    // The content is made while the dialog is shown: most runs of the app never show it.
    Loader {
        anchors.fill: parent
        anchors.margins: 20
        active: dialog.visible
        sourceComponent: content
    }

    Component {
        id: content

        ColumnLayout {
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
    }
}
