// One device in the owner's approval list: who it is, and approving or revoking it after the
// owner has checked it in a confirmation.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

ColumnLayout {
    id: row

    // The owner's approvals, which send the decision.
    property QtObject approvals: null
    // The device: a row of the approvals' device list.
    required property string deviceId
    required property string name
    required property string user
    required property string status
    required property string hostKeyFingerprint
    property string code: ""
    property bool allowChat: false
    property bool confirm: false
    property string action: "approve"

    readonly property bool pending: status === "pending"
    // What is signed and sent: the typed code without surrounding white space, in upper case.
    readonly property string decisionCode: code.trim().toUpperCase()

    spacing: 8
    enabled: !(approvals && approvals.ownerBusy)

    onConfirmChanged: confirm ? decisionDialog.open() : decisionDialog.close()

    Label {
        objectName: "mac-owner-device-title"
        Layout.fillWidth: true
        text: row.name + " \u2014 " + row.user
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.bold: true
    }
    Label {
        objectName: "mac-owner-device-status"
        Layout.fillWidth: true
        text: row.status
        textFormat: Text.PlainText
        font.pointSize: Application.font.pointSize - 2
        color: palette.placeholderText
    }
    TextEdit {
        objectName: "mac-owner-device-fingerprint"
        Layout.fillWidth: true
        text: row.hostKeyFingerprint
        textFormat: TextEdit.PlainText
        readOnly: true
        selectByMouse: true
        wrapMode: TextEdit.WrapAnywhere
        font.family: "monospace"
        font.pointSize: Application.font.pointSize - 2
        color: palette.text
        selectionColor: palette.highlight
        selectedTextColor: palette.highlightedText
    }

    TextField {
        objectName: "mac-owner-device-code"
        Layout.fillWidth: true
        visible: row.pending
        placeholderText: "10-character matching code from target computer"
        Accessible.name: "Matching code for " + row.name
        text: row.code
        onTextEdited: row.code = text
    }
    Switch {
        objectName: "mac-owner-device-allow-chat"
        visible: row.pending
        text: "Also allow this computer to use my Zellori chats and tools"
        checked: row.allowChat
        onToggled: row.allowChat = checked
    }
    Button {
        objectName: "mac-owner-device-approve"
        visible: row.pending
        text: "Review and approve\u2026"
        Accessible.name: "Review and approve " + row.name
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
        Accessible.name: "Revoke access of " + row.name
        palette.button: "#A8201A"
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
        title: row.action === "approve" ? "Approve this exact computer?" : "Revoke this computer's access?"
        onAccepted: {
            if (row.approvals)
                row.approvals.ownerAction(row.deviceId, row.action, row.decisionCode,
                                          row.allowChat)
        }
        onClosed: row.confirm = false

        contentItem: Label {
            objectName: "mac-owner-decision-message"
            text: {
                const lines = [row.name, "Login: " + row.user, row.hostKeyFingerprint]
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
                text: row.action === "approve" ? "Approve as Administrator\u2026" : "Revoke as Administrator\u2026"
                highlighted: true
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            }
        }
    }
}
