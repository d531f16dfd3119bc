// The list of chats, newest first, under the two buttons that start new ones.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zellori.Ui

Rectangle {
    id: sidebar

    color: palette.window
    LayoutProbe.name: "sidebar"

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 12
            spacing: 8

            Button {
                Layout.fillWidth: true
                text: "Claude"
                objectName: "new-claude-chat"
                LayoutProbe.name: "new-claude-chat"
                onClicked: App.newThread("claude")
                Accessible.name: "New Claude chat"
                ToolTip.visible: hovered
                ToolTip.delay: 600
                ToolTip.text: "New Claude chat (Ctrl+N)"
            }
            Button {
                Layout.fillWidth: true
                text: "Codex"
                objectName: "new-codex-chat"
                LayoutProbe.name: "new-codex-chat"
                onClicked: App.newThread("codex")
                Accessible.name: "New Codex chat"
                ToolTip.visible: hovered
                ToolTip.delay: 600
                ToolTip.text: "New Codex chat (Ctrl+Shift+N)"
            }
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.preferredHeight: 1
            color: palette.mid
        }

        ListView {
            id: list

            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            model: App.chats
            // No current row: the selection is the chat shown (`highlighted`), and with a current
            // row the view animates for half a second after every start, a frame every 16 ms.
            currentIndex: -1
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}
            Accessible.role: Accessible.List
            Accessible.name: "Chats"

            header: Label {
                width: list.width
                leftPadding: 12
                topPadding: 10
                bottomPadding: 4
                text: "Chats"
                font.bold: true
                font.pointSize: Application.font.pointSize - 2
                color: palette.placeholderText
            }

            delegate: ItemDelegate {
                id: rowDelegate

                required property string threadId
                required property string title
                required property string engine
                required property string preview
                required property bool busy

                width: list.width
                highlighted: threadId === App.selectedThreadId
                leftPadding: 12
                rightPadding: 12
                onClicked: App.select(threadId)
                // Reached by Tab, and Space opens the chat, as a click does.
                focusPolicy: Qt.StrongFocus
                Accessible.name: title
                Accessible.description: (engine === "codex" ? "Codex" : "Claude") + " chat"
                                        + (busy ? ", responding" : "")

                contentItem: ChatRow {
                    highlighted: rowDelegate.highlighted
                    title: rowDelegate.title
                    engine: rowDelegate.engine
                    preview: rowDelegate.preview
                    busy: rowDelegate.busy
                }
            }
        }
    }

    Label {
        objectName: "no-chats"
        anchors.centerIn: parent
        visible: list.count === 0
        text: "No chats"
        color: palette.placeholderText
    }
}
