// One device in the owner's approval list: who it is, and approving or revoking it after the
// owner has checked it in a confirmation.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

ColumnLayout {
    id: row

    property QtObject access: null
    // A map with "id", "name", "user", "version", "status" and "hostKeyFingerprint".
    property var device: null
    property string code: ""
    property bool allowChat: false
    property bool confirm: false
    property string action: "approve"

    readonly property bool pending: device ? device.status === "pending" : false
    // What is signed and sent: the typed code without surrounding white space, in upper case.
    readonly property string decisionCode: code.trim().toUpperCase()

    spacing: 8
    enabled: !(access && access.ownerBusy)

    onConfirmChanged: confirm ? decisionDialog.open() : decisionDialog.close()

    function field(name) {
        return device && device[name] !== undefined && device[name] !== null ? String(device[name])
                                                                              : ""
    }

    Label {
        objectName: "mac-owner-device-title"
        Layout.fillWidth: true
        text: row.field("name") + " \u2014 " + row.field("user")
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.bold: true
    }
    Label {
        objectName: "mac-owner-device-status"
        Layout.fillWidth: true
        text: row.field("status")
        textFormat: Text.PlainText
        font.pointSize: Qt.application.font.pointSize - 2
        color: palette.placeholderText
    }
    TextEdit {
        objectName: "mac-owner-device-fingerprint"
        Layout.fillWidth: true
        text: row.field("hostKeyFingerprint")
        textFormat: TextEdit.PlainText
        readOnly: true
        selectByMouse: true
        wrapMode: TextEdit.WrapAnywhere
        font.family: "monospace"
        font.pointSize: Qt.application.font.pointSize - 2
        color: palette.text
        selectionColor: palette.highlight
        selectedTextColor: palette.highlightedText
    }

    TextField {
        objectName: "mac-owner-device-code"
        Layout.fillWidth: true
        visible: row.pending
        placeholderText: "10-character matching code from target Mac"
        text: row.code
        onTextEdited: row.code = text
    }
    Switch {
        objectName: "mac-owner-device-allow-chat"
        visible: row.pending
        text: "Also allow this Mac to use my Zellori chats and tools"
        checked: row.allowChat
        onToggled: row.allowChat = checked
    }
    Button {
        objectName: "mac-owner-device-approve"
        visible: row.pending
        text: "Review and approve\u2026"
        // Counted in code points, so a character outside the basic plane is one character.
        enabled: Array.from(row.code.trim()).length === 10
        onClicked: {
            row.action = "approve"
            row.confirm = true
        }
    }
    Button {
        objectName: "mac-owner-device-revoke"
        text: "Revoke access\u2026"
        palette.button: "#D93025"
        palette.buttonText: "white"
        onClicked: {
            row.action = "revoke"
            row.confirm = true
        }
    }

    Dialog {
        id: decisionDialog

        objectName: "mac-owner-decision-dialog"
        anchors.centerIn: Overlay.overlay
        width: Math.min(480, Overlay.overlay ? Overlay.overlay.width - 40 : 480)
        modal: true
        title: row.action === "approve" ? "Approve this exact Mac?" : "Revoke this Mac's access?"
        onAccepted: {
            if (row.access && row.device)
                row.access.ownerAction(row.field("id"), row.action, row.decisionCode,
                                       row.allowChat)
        }
        onClosed: row.confirm = false

        contentItem: Label {
            objectName: "mac-owner-decision-message"
            text: {
                const lines = [row.field("name"), "Login: " + row.field("user"),
                               row.field("hostKeyFingerprint")]
                if (row.action === "approve") {
                    lines.push("Matching code: " + row.decisionCode)
                    lines.push(row.allowChat ? "Also grants use of your chat account and tools."
                                             : "SSH only; no chat account access.")
                } else {
                    lines.push("Existing SSH connections will be closed.")
                }
                return lines.join("\n")
            }
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
        }

        footer: DialogButtonBox {
            Button {
                objectName: "mac-owner-decision-cancel"
                text: "Cancel"
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
            Button {
                objectName: "mac-owner-decision-confirm"
                text: row.action === "approve" ? "Approve with macOS\u2026" : "Revoke with macOS\u2026"
                highlighted: true
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            }
        }
    }
}
