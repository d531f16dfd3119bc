// The settings window's remote-access sections: access to this computer, and on the owner's
// already-paired computer the approval of other devices.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zellori.Ui

ColumnLayout {
    id: settings

    // The shared access controller; null until the app has one, and then the sections show
    // an empty state rather than failing.
    property QtObject access: null
    property bool confirmEnable: false
    property bool ownerApprovalsShown: false
    property string loginUserName: ""

    readonly property bool busy: access ? access.busy : false
    readonly property bool accessEnabled: access ? access.enabled : false
    readonly property string matchingCode: access && access.matchingCode ? access.matchingCode : ""
    readonly property string error: access && access.error ? access.error : ""
    readonly property bool ownerBusy: access ? access.ownerBusy : false
    readonly property string ownerMessage: access && access.ownerMessage ? access.ownerMessage
                                                                          : ""

    // Asks the window to open the system's Remote Login settings.
    signal remoteLoginSettingsRequested()

    spacing: 6

    onConfirmEnableChanged: confirmEnable ? enableDialog.open() : enableDialog.close()
    onAccessChanged: syncDevices()
    Component.onCompleted: syncDevices()

    // Rows follow the controller's list by device id, so a row that stays keeps what was typed
    // into it while the list reloads around it.
    function syncDevices() {
        const devices = access && access.devices ? access.devices : []
        const ids = []
        for (let i = 0; i < devices.length; ++i)
            ids.push(String(devices[i].id))
        for (let i = deviceRows.count - 1; i >= 0; --i) {
            if (ids.indexOf(deviceRows.get(i).deviceId) < 0)
                deviceRows.remove(i)
        }
        for (let i = 0; i < devices.length; ++i) {
            let at = -1
            for (let j = i; j < deviceRows.count && at < 0; ++j) {
                if (deviceRows.get(j).deviceId === ids[i])
                    at = j
            }
            if (at < 0) {
                deviceRows.insert(i, { deviceId: ids[i] })
            } else if (at !== i) {
                deviceRows.move(at, i, 1)
            }
        }
        if (deviceRows.count > devices.length)
            deviceRows.remove(devices.length, deviceRows.count - devices.length)
    }

    // The controller's current entry for `id`; rows read through this to see its changes.
    function deviceById(id) {
        const devices = access && access.devices ? access.devices : []
        for (let i = 0; i < devices.length; ++i) {
            if (String(devices[i].id) === id)
                return devices[i]
        }
        return null
    }

    Connections {
        target: settings.access
        ignoreUnknownSignals: true
        function onDevicesChanged() { settings.syncDevices() }
    }

    ListModel {
        id: deviceRows
    }

    GroupBox {
        objectName: "mac-access-section"
        Layout.fillWidth: true
        title: "Access to this Mac"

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
                    text: settings.matchingCode
                    textFormat: TextEdit.PlainText
                    readOnly: true
                    selectByMouse: true
                    font.family: "monospace"
                    font.pointSize: Qt.application.font.pointSize + 8
                    color: palette.text
                    selectionColor: palette.highlight
                    selectedTextColor: palette.highlightedText
                }
            }

            Label {
                objectName: "mac-access-matching-code-caption"
                Layout.fillWidth: true
                visible: settings.matchingCode.length > 0
                text: "On the Mac mini, open Zellori \u2192 Settings \u2192 Owner device approvals. Match this code and the device before approving."
                wrapMode: Text.Wrap
                font.pointSize: Qt.application.font.pointSize - 2
                color: palette.placeholderText
            }

            Label {
                objectName: "mac-access-error"
                Layout.fillWidth: true
                visible: settings.error.length > 0
                text: settings.error
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: "orange"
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
                    palette.button: "#D93025"
                    palette.buttonText: "white"
                    onClicked: settings.access.disable()
                }
                Button {
                    objectName: "mac-access-enable"
                    visible: !settings.accessEnabled
                    text: "Enable access to this Mac\u2026"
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
                    text: "Remote Login Settings\u2026"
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
        text: "Uses this app's outbound HTTPS connection, not Tailscale. Remote Login must allow your login user. Access is available while this app is running and your Mac is awake. Use Launch at Login in the Zellori menu for login startup."
        wrapMode: Text.Wrap
        font.pointSize: Qt.application.font.pointSize - 2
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
                    text: "Approve only a Mac you recognize, with the code shown on that Mac."
                    wrapMode: Text.Wrap
                    font.pointSize: Qt.application.font.pointSize - 2
                }
                Button {
                    objectName: "mac-owner-refresh"
                    text: "Refresh devices"
                    enabled: settings.access !== null && !settings.ownerBusy
                    onClicked: settings.access.refreshOwner()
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

            Repeater {
                model: deviceRows

                MacOwnerDeviceRow {
                    required property string deviceId

                    objectName: "mac-owner-device"
                    Layout.fillWidth: true
                    Layout.topMargin: 6
                    access: settings.access
                    device: settings.deviceById(deviceId)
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
        text: "Approving or revoking uses one macOS administrator prompt from Zellori itself. Chat/model credentials cannot approve devices. No extra helper app is installed."
        wrapMode: Text.Wrap
        font.pointSize: Qt.application.font.pointSize - 2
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
            text: "After you approve this device on the Mac mini, Zellori can run commands and change files as " + settings.loginUserName + " on this Mac. The app adds one restricted loopback-only SSH key; it does not change other keys, open a public port, enable Remote Login for everyone, or install another app. You can disable access here at any time."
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
