// The updater's own dialog: an update that was found, with what is new, "Install" and "Later";
// or, after a check the user asked for, that this is the newest version.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

ApplicationWindow {
    id: dialog

    property QtObject updater: null
    // Set when a check the user asked for found nothing newer.
    property bool upToDate: false

    objectName: "update-dialog"
    title: "Software Update"
    width: 460
    height: 300
    visible: false
    flags: Qt.Dialog

    // Shown while there is something to say; a window the user closed opens again for the next.
    function refresh() {
        if ((updater && updater.hasOffer) || upToDate) {
            show()
            raise()
            requestActivate()
        } else {
            close()
        }
    }

    Connections {
        target: dialog.updater
        function onUpToDate() {
            dialog.upToDate = true
            dialog.refresh()
        }
        function onOfferChanged() {
            if (dialog.updater.hasOffer)
                dialog.upToDate = false
            dialog.refresh()
        }
    }

    onClosing: {
        if (dialog.updater && dialog.updater.hasOffer)
            dialog.updater.postponeUpdate()
        dialog.upToDate = false
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 20
        spacing: 10

        Label {
            objectName: "update-dialog-title"
            Layout.fillWidth: true
            font.bold: true
            wrapMode: Text.Wrap
            text: dialog.upToDate ? "You're up to date."
                  : "A new version of Zellori is available."
        }
        Label {
            objectName: "update-dialog-message"
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: !dialog.updater ? ""
                  : dialog.upToDate ? "Zellori " + dialog.updater.versionText + " is the newest version."
                  : "Zellori " + dialog.updater.offeredVersion + " is available. You have "
                    + dialog.updater.versionText + "."
        }
        ScrollView {
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: !dialog.upToDate
            TextArea {
                objectName: "update-dialog-notes"
                readOnly: true
                wrapMode: Text.Wrap
                text: dialog.updater ? dialog.updater.offeredNotes : ""
            }
        }
        Item {
            Layout.fillHeight: true
            visible: dialog.upToDate
        }
        RowLayout {
            Layout.fillWidth: true
            Item { Layout.fillWidth: true }
            Button {
                objectName: "update-later"
                visible: !dialog.upToDate
                text: "Later"
                onClicked: dialog.updater.postponeUpdate()
            }
            Button {
                objectName: "update-install"
                visible: !dialog.upToDate
                text: "Install"
                highlighted: true
                onClicked: dialog.updater.installUpdate()
            }
            Button {
                objectName: "update-ok"
                visible: dialog.upToDate
                text: "OK"
                onClicked: {
                    dialog.upToDate = false
                    dialog.close()
                }
            }
        }
    }
}
