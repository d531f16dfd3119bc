// A model's reply in the transcript: the engine's badge and label, a copy button that shows
// while the pointer is over the reply, and the reply rendered as Markdown.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zellori.Ui

Item {
    id: reply

    // The reply's Markdown source.
    property string text
    // "claude" or "codex".
    property string engine
    // The message's engine label, such as "Claude".
    property string label
    readonly property bool hovering: hover.hovered
    property bool copied: false

    readonly property real indent: 28

    implicitHeight: column.implicitHeight
    implicitWidth: column.implicitWidth

    HoverHandler {
        id: hover

        onHoveredChanged: {
            if (!hovered)
                reply.copied = false
        }
    }

    ColumnLayout {
        id: column

        width: reply.width
        spacing: 8

        RowLayout {
            spacing: 8
            Layout.fillWidth: true

            EngineBadge {
                engine: reply.engine
                size: 20
            }
            Text {
                objectName: "assistant-label"
                text: reply.label
                font.pointSize: Application.font.pointSize - 1
                font.weight: Font.DemiBold
                color: palette.windowText
                textFormat: Text.PlainText
            }
            Item {
                Layout.fillWidth: true
            }
            AbstractButton {
                id: copyButton

                objectName: "copy-reply"
                opacity: reply.hovering || reply.copied || activeFocus ? 1 : 0
                hoverEnabled: true
                focusPolicy: Qt.TabFocus
                text: reply.copied ? "Copied" : "Copy"
                font.pointSize: Application.font.pointSize - 2
                Accessible.role: Accessible.Button
                Accessible.name: text
                Accessible.description: "Copy reply as Markdown"
                ToolTip.visible: hovered
                ToolTip.delay: 600
                ToolTip.text: "Copy reply as Markdown"
                onClicked: {
                    Clipboard.setText(reply.text)
                    reply.copied = true
                }

                contentItem: Row {
                    spacing: 4

                    Symbol {
                        anchors.verticalCenter: parent.verticalCenter
                        symbol: reply.copied ? "checkmark" : "doc.on.doc"
                        size: 11
                        color: copyLabel.color
                    }
                    Text {
                        id: copyLabel

                        objectName: "copy-reply-label"
                        text: copyButton.text
                        font: copyButton.font
                        color: copyButton.pressed ? palette.placeholderText : palette.windowText
                    }
                }
            }
        }

        MarkdownText {
            objectName: "assistant-text"
            // The width the layout gives it, from the start, so that its text is laid out once.
            width: column.width - reply.indent
            text: reply.text
            density: "regular"
            Layout.fillWidth: true
            Layout.leftMargin: reply.indent
        }
    }
}
