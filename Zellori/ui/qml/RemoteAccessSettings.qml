// The settings window's remote-access sections: access to this computer, and on the owner's
// already-paired computer the approval of other devices.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zellori.Ui

ColumnLayout {
    id: settings

    // The app's access controller and owner approvals; null until the app has them, and then
    // the sections show an empty state rather than failing.
    property QtObject access: null
    property QtObject approvals: null
    property bool confirmEnable: false
    property bool ownerApprovalsShown: false
    property string loginUserName: ""

    readonly property bool busy: access ? access.busy : false
    readonly property bool accessEnabled: access ? access.enabled : false
    readonly property string matchingCode: access && access.matchingCode ? access.matchingCode : ""
    readonly property string error: access && access.error ? access.error : ""
    readonly property bool ownerBusy: approvals ? approvals.ownerBusy : false
    readonly property string ownerMessage: approvals && approvals.ownerMessage
                                           ? approvals.ownerMessage : ""

    // Asks the window to open the system's Remote Login settings.
    signal remoteLoginSettingsRequested()

    spacing: 6

    onConfirmEnableChanged: confirmEnable ? enableDialog.open() : enableDialog.close()

    GroupBox {
        objectName: "mac-access-section"
        Layout.fillWidth: true
        title: "Access to this computer"

        ColumnLayout {
            objectName: "mac-access-content"
            width: parent.width
            spacing: 10

            Label {
                objectName: "mac-access-status"
                Layout.fillWidth: true
                text: settings.access ? settings.access.status : ""
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
            }

            RowLayout {
                objectName: "mac-access-matching-code-row"
                Layout.fillWidth: true
                visible: settings.matchingCode.length > 0
                spacing: 12

                Label {
                    text: "Matching code"
                }
                Item {
                    Layout.fillWidth: true
                }
                TextEdit {
                    objectName: "mac-access-matching-code"
                    Accessible.role: Accessible.StaticText
                    Accessible.name: "Matching code " + text
                    text: settings.matchingCode
                    textFormat: TextEdit.PlainText
                    readOnly: true
                    selectByMouse: true
                    font.family: "monospace"
                    font.pointSize: Application.font.pointSize + 8
                    color: palette.text
                    selectionColor: palette.highlight
                    selectedTextColor: palette.highlightedText
                }
            }

            Label {
                objectName: "mac-access-matching-code-caption"
                Layout.fillWidth: true
                visible: settings.matchingCode.length > 0
                text: "On the owner's computer, open Zellori \u2192 Settings \u2192 Owner device approvals. Match this code and the device before approving."
                wrapMode: Text.Wrap
                font.pointSize: Application.font.pointSize - 2
                color: palette.placeholderText
            }

            Label {
                objectName: "mac-access-error"
                Layout.fillWidth: true
                visible: settings.error.length > 0
                text: settings.error
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                // Orange drawn toward the text colour: dark on a light window, light on a dark one.
                color: Qt.tint(palette.windowText, "#a0ff9500")
                Accessible.role: Accessible.AlertMessage
            }

            RowLayout {
                objectName: "mac-access-controls"
                Layout.fillWidth: true
                enabled: !settings.busy
                spacing: 8

                BusyIndicator {
                    objectName: "mac-access-progress"
                    visible: settings.busy
                    running: settings.busy
                    Layout.preferredWidth: 20
                    Layout.preferredHeight: 20
                }
                Button {
                    objectName: "mac-access-disable"
                    visible: settings.accessEnabled
                    text: "Disable access"
                    palette.button: "#A8201A"
                    palette.buttonText: "white"
                    onClicked: settings.access.disable()
                }
                Button {
                    objectName: "mac-access-enable"
                    visible: !settings.accessEnabled
                    text: "Enable access to this computer\u2026"
                    onClicked: settings.confirmEnable = true
                }
                Button {
                    objectName: "mac-access-retry"
                    text: "Retry"
                    onClicked: {
                        if (settings.access)
                            settings.access.retry()
                    }
                }
                Button {
                    objectName: "mac-access-remote-login"
                    text: "SSH Server Settings\u2026"
                    onClicked: settings.remoteLoginSettingsRequested()
                }
                Item {
                    Layout.fillWidth: true
                }
            }
        }
    }

    Label {
        objectName: "mac-access-footer"
        Layout.fillWidth: true
        Layout.leftMargin: 4
        Layout.rightMargin: 4
        Layout.bottomMargin: 10
        text: "Uses this app's outbound HTTPS connection, not Tailscale. The SSH server must allow your login user. Access is available while this app is running and your computer is awake. Use Launch at Login in the Zellori menu for login startup."
        wrapMode: Text.Wrap
        font.pointSize: Application.font.pointSize - 2
        color: palette.placeholderText
    }

    GroupBox {
        objectName: "mac-owner-section"
        Layout.fillWidth: true
        visible: settings.ownerApprovalsShown
        title: "Owner device approvals"

        ColumnLayout {
            width: parent.width
            spacing: 10

            RowLayout {
                Layout.fillWidth: true
                spacing: 8

                Label {
                    Layout.fillWidth: true
                    text: "Approve only a computer you recognize, with the code shown on that computer."
                    wrapMode: Text.Wrap
                    font.pointSize: Application.font.pointSize - 2
                }
                Button {
                    objectName: "mac-owner-refresh"
                    text: "Refresh devices"
                    enabled: settings.approvals !== null && !settings.ownerBusy
                    onClicked: settings.approvals.refreshOwner()
                }
            }

            Label {
                objectName: "mac-owner-message"
                Layout.fillWidth: true
                visible: settings.ownerMessage.length > 0
                text: settings.ownerMessage
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
            }

            // The rows follow the list by device id: a row that stays keeps what was typed into
            // it while the list reloads around it.
            Repeater {
                model: settings.approvals ? settings.approvals.devices : null

                RemoteAccessOwnerDeviceRow {
                    objectName: "mac-owner-device"
                    Layout.fillWidth: true
                    Layout.topMargin: 6
                    approvals: settings.approvals
                }
            }
        }
    }

    Label {
        objectName: "mac-owner-footer"
        Layout.fillWidth: true
        Layout.leftMargin: 4
        Layout.rightMargin: 4
        visible: settings.ownerApprovalsShown
        text: "Approving or revoking uses one administrator prompt from Zellori itself. Chat/model credentials cannot approve devices. No extra helper app is installed."
        wrapMode: Text.Wrap
        font.pointSize: Application.font.pointSize - 2
        color: palette.placeholderText
    }

    Dialog {
        id: enableDialog

        objectName: "mac-access-enable-dialog"
        anchors.centerIn: Overlay.overlay
        width: Math.min(480, Overlay.overlay ? Overlay.overlay.width - 40 : 480)
        modal: true
        title: "Allow owner-approved SSH access?"
        onAccepted: {
            if (settings.access)
                settings.access.enable()
        }
        onClosed: settings.confirmEnable = false

        contentItem: Label {
            objectName: "mac-access-enable-message"
            text: "After you approve this device on the owner's computer, Zellori can run commands and change files as " + settings.loginUserName + " on this computer. The app adds one restricted loopback-only SSH key; it does not change other keys, open a public port, enable the SSH server for everyone, or install another app. You can disable access here at any time."
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
        }

        footer: DialogButtonBox {
            Button {
                objectName: "mac-access-enable-cancel"
                text: "Cancel"
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
            Button {
                objectName: "mac-access-enable-confirm"
                text: "Request owner approval"
                highlighted: true
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            }
        }
    }
}
