// The settings window: where the models run, remote access to this computer, and updates.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zellori.Ui

ApplicationWindow {
    id: settingsWindow

    objectName: "settings"
    title: "Settings"
    width: 640
    height: 680
    minimumWidth: 640
    maximumWidth: 640
    minimumHeight: 680
    maximumHeight: 680
    visible: false

    ScrollView {
        anchors.fill: parent
        contentWidth: availableWidth

        ColumnLayout {
            width: settingsWindow.width
            spacing: 16

            GroupBox {
                Layout.fillWidth: true
                Layout.margins: 20
                title: "Models"

                Label {
                    width: parent.width
                    text: "Claude and Codex run on your configured Zellori server over HTTPS. This computer does not need local model CLIs or Tailscale. A new computer needs owner-approved pairing before it can use your chats and tools."
                    wrapMode: Text.Wrap
                    font.pointSize: Application.font.pointSize - 1
                    color: palette.placeholderText
                }
            }

            RemoteAccessSettings {
                id: remoteAccessSettings

                objectName: "remoteAccessSettings"
                Layout.fillWidth: true
                Layout.leftMargin: 20
                Layout.rightMargin: 20
                Layout.bottomMargin: 20
                access: App.remoteAccess
                approvals: App.ownerApprovals
                ownerApprovalsShown: App.ownerApprovalsShown
                loginUserName: App.loginUserName
                onRemoteLoginSettingsRequested: App.openRemoteLoginSettings()
            }

            UpdateSettings {
                objectName: "updateSettings"
                Layout.fillWidth: true
                Layout.leftMargin: 20
                Layout.rightMargin: 20
                Layout.bottomMargin: 20
                updater: App.updater
            }
        }
    }
}
