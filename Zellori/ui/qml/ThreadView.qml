// The selected chat: its transcript, or the new-chat screen while it has no messages, above the
// composer.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zellori.Ui

Rectangle {
    id: threadView

    color: palette.base

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // Made only for a chat with messages: a new chat's window neither makes the list nor
        // waits for the types of its rows.
        Loader {
            id: transcript

            Layout.fillWidth: true
            Layout.fillHeight: true
            active: App.chat.messageCount > 0 || App.chat.busy
            visible: active
            source: "ChatTranscript.qml"
        }

        // The new-chat screen is made only while it shows, at its place's size from the start.
        Loader {
            id: emptyView

            Layout.fillWidth: true
            Layout.fillHeight: true
            active: !transcript.active
            visible: active
            sourceComponent: Flickable {
                id: emptyScroll

                width: emptyView.width
                height: emptyView.height
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                contentWidth: width
                contentHeight: Math.max(height, emptyChat.implicitHeight)
                ScrollBar.vertical: ScrollBar {}

                EmptyChat {
                    id: emptyChat

                    x: Math.round((emptyScroll.width - width) / 2)
                    y: Math.round((emptyScroll.contentHeight - implicitHeight) / 2)
                    width: Math.min(480, emptyScroll.width)
                    engine: App.chat.engine
                    engineLabel: App.chat.engineLabel
                    onSend: text => App.chat.send(text)
                }
            }
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.preferredHeight: 1
            color: palette.mid
        }

        Composer {
            objectName: "composer"
            Layout.fillWidth: true
        }
    }
}
