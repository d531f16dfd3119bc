// The settings window's "Updates" section: the version, an update found, the automatic-check
// toggle, what went wrong, the relaunch or update state and "Check for Updates…".
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zellori.Ui

GroupBox {
    id: section

    // The app's updater; null shows the section as not configured.
    property QtObject updater: null

    // Orange drawn toward the text colour: dark on a light window, light on a dark one.
    readonly property color warningColor: Qt.tint(palette.windowText, "#a0ff9500")
    readonly property string warning: !updater ? ""
                                      : updater.configurationError ? updater.configurationError
                                      : updater.lastError ? updater.lastError : ""

    title: "Updates"

    ColumnLayout {
        width: parent.width
        spacing: 8

        RowLayout {
            Layout.fillWidth: true
            Label { text: "Version" }
            Item { Layout.fillWidth: true }
            Label {
                objectName: "update-version"
                text: section.updater ? section.updater.versionText : "\u2014 (\u2014)"
                color: palette.placeholderText
            }
        }

        RowLayout {
            objectName: "update-available"
            Layout.fillWidth: true
            visible: !!section.updater && !!section.updater.availableVersion
            Label { text: "Available" }
            Item { Layout.fillWidth: true }
            Label {
                objectName: "update-available-version"
                text: section.updater && section.updater.availableVersion
                      ? section.updater.availableVersion : ""
                color: palette.placeholderText
            }
        }

        Switch {
            objectName: "update-automatic"
            Layout.fillWidth: true
            text: "Check for updates automatically"
            // A configured build whose updater could not start has no setting to change.
            enabled: !!section.updater && section.updater.isConfigured
                     && section.updater.isRunning
            checked: !!section.updater && section.updater.automaticallyChecksForUpdates
            onToggled: {
                if (section.updater)
                    section.updater.automaticallyChecksForUpdates = checked
            }
        }

        RowLayout {
            objectName: "update-warning"
            Layout.fillWidth: true
            visible: section.warning.length > 0
            spacing: 6
            Symbol {
                symbol: "exclamationmark.triangle.fill"
                color: section.warningColor
                Layout.alignment: Qt.AlignTop
            }
            Label {
                objectName: "update-warning-text"
                Accessible.role: Accessible.AlertMessage
                Layout.fillWidth: true
                text: section.warning
                wrapMode: Text.Wrap
                color: section.warningColor
            }
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 6

            RowLayout {
                objectName: "update-waiting"
                visible: !!section.updater && section.updater.isWaitingForIdle
                spacing: 6
                Symbol {
                    symbol: "clock"
                    color: palette.placeholderText
                }
                Label {
                    text: "Relaunches when replies finish"
                    color: palette.placeholderText
                }
            }
            RowLayout {
                objectName: "update-in-progress"
                visible: !!section.updater && !section.updater.isWaitingForIdle
                         && section.updater.isUpdateInProgress
                spacing: 6
                BusyIndicator {
                    running: parent.visible
                    Layout.preferredWidth: 16
                    Layout.preferredHeight: 16
                }
                Label {
                    text: "Updating\u2026"
                    color: palette.placeholderText
                }
            }
            Item { Layout.fillWidth: true }
            Button {
                objectName: "update-check"
                text: "Check for Updates\u2026"
                enabled: !!section.updater && section.updater.canCheckForUpdates
                onClicked: section.updater.checkForUpdates()
            }
        }

        Label {
            Layout.fillWidth: true
            text: "Zellori only installs an update when you choose Install. Updates must be signed by Zellori's release key, and relaunch waits for running replies to finish."
            wrapMode: Text.Wrap
            font.pointSize: Application.font.pointSize - 2
        }
    }
}
