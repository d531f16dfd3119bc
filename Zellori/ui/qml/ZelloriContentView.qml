// The chat window's content: the sidebar, the selected chat with its header, and the page
// inspector while it is switched on.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zellori.Ui

Item {
    id: content

    // A quarter of the content's width, within 260 to 330.
    readonly property real inspectorWidth: Math.min(330, Math.max(260, width / 4))

    LayoutProbe.name: "window"

    RowLayout {
        anchors.fill: parent
        spacing: 0

        ChatSidebar {
            objectName: "sidebar"
            Layout.preferredWidth: 210
            Layout.fillHeight: true
        }

        Rectangle {
            Layout.preferredWidth: 1
            Layout.fillHeight: true
            color: palette.mid
        }

        ColumnLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 0

            RowLayout {
                id: header

                objectName: "chat-header"
                Layout.fillWidth: true
                Layout.margins: 12
                spacing: 12

                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2

                    Label {
                        objectName: "header-title"
                        Layout.fillWidth: true
                        text: App.chat.present ? App.chat.title : "Zellori"
                        font.bold: true
                        elide: Text.ElideRight
                        maximumLineCount: 1
                    }
                    Label {
                        objectName: "header-subtitle"
                        Layout.fillWidth: true
                        text: App.chat.present ? App.chat.engineLabel : "Choose a chat"
                        font.pointSize: Application.font.pointSize - 2
                        color: palette.placeholderText
                        elide: Text.ElideRight
                    }
                }

                Button {
                    text: "Page"
                    icon.source: "qrc:/symbols/sidebar.right.svg"
                    icon.color: palette.buttonText
                    checkable: true
                    checked: App.showInspector
                    onToggled: App.showInspector = checked
                    Accessible.name: "Page inspector"
                    ToolTip.visible: hovered
                    ToolTip.delay: 600
                    ToolTip.text: "Show or hide the current Zellori page (Ctrl+Alt+I)"
                }
            }

            Rectangle {
                Layout.fillWidth: true
                Layout.preferredHeight: 1
                color: palette.mid
            }

            // The views below that show only sometimes are made while they show.
            Loader {
                Layout.fillWidth: true
                active: App.storageError.length > 0
                visible: active
                sourceComponent: ColumnLayout {
                    spacing: 0

                    Rectangle {
                        Layout.fillWidth: true
                        Layout.preferredHeight: banner.implicitHeight + 20
                        objectName: "storage-error"
                        color: Qt.rgba(1, 0.58, 0, 0.10)
                        Accessible.role: Accessible.AlertMessage
                        Accessible.name: App.storageError

                        RowLayout {
                            id: banner

                            anchors.fill: parent
                            anchors.leftMargin: 16
                            anchors.rightMargin: 16
                            spacing: 8

                            Symbol {
                                symbol: "exclamationmark.triangle.fill"
                                // Orange drawn toward the text colour: dark on a light window,
                                // light on a dark one.
                                color: Qt.tint(palette.windowText, "#a0ff9500")
                            }
                            Label {
                                Layout.fillWidth: true
                                text: App.storageError
                                wrapMode: Text.Wrap
                                font.pointSize: Application.font.pointSize - 1
                            }
                        }
                    }
                    Rectangle {
                        Layout.fillWidth: true
                        Layout.preferredHeight: 1
                        color: palette.mid
                    }
                }
            }

            ThreadView {
                Layout.fillWidth: true
                Layout.fillHeight: true
                visible: App.chat.present
            }

            Loader {
                Layout.fillWidth: true
                Layout.fillHeight: true
                active: !App.chat.present
                visible: active
                sourceComponent: ColumnLayout {
                    objectName: "no-chat-selected"
                    spacing: 10

                    Item { Layout.fillHeight: true }
                    Image {
                        Layout.alignment: Qt.AlignHCenter
                        source: "qrc:/qt/qml/Zellori/Ui/images/Mark.svg"
                        sourceSize: Qt.size(64, 64)
                    }
                    Label {
                        Layout.alignment: Qt.AlignHCenter
                        text: "No chat selected"
                        font.bold: true
                        font.pointSize: Application.font.pointSize + 3
                    }
                    Label {
                        Layout.alignment: Qt.AlignHCenter
                        text: "Each chat keeps the model it starts with."
                        color: palette.placeholderText
                    }
                    RowLayout {
                        Layout.alignment: Qt.AlignHCenter
                        spacing: 10
                        Button {
                            text: "New Claude Chat"
                            onClicked: App.newThread("claude")
                        }
                        Button {
                            text: "New Codex Chat"
                            onClicked: App.newThread("codex")
                        }
                    }
                    Item { Layout.fillHeight: true }
                }
            }
        }

        Rectangle {
            Layout.preferredWidth: 1
            Layout.fillHeight: true
            color: palette.mid
            visible: App.showInspector
        }

        PageInspector {
            objectName: "page-inspector"
            Layout.preferredWidth: content.inspectorWidth
            Layout.fillHeight: true
            visible: App.showInspector
            page: App.chat.page
            engineLabel: App.chat.present ? App.chat.engineLabel : ""
            LayoutProbe.name: "page-inspector"
        }
    }
}
