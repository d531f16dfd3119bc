// A tool call in the transcript: the tool's name and its input on one line, unfolding to the
// whole input pretty-printed.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zellori.Ui

Item {
    id: row

    // The tool message's text: the tool's name, a line feed, then its input.
    property string text
    property bool expanded: false

    readonly property string name: TranscriptText.toolName(text)
    readonly property string input: TranscriptText.toolInput(text)
    readonly property real indent: 28
    readonly property color secondaryColor: palette.placeholderText

    implicitHeight: column.implicitHeight
    implicitWidth: indent + column.implicitWidth

    ColumnLayout {
        id: column

        x: row.indent
        width: Math.max(0, row.width - row.indent)
        spacing: 6

        AbstractButton {
            id: toggle

            objectName: "tool-call-toggle"
            Layout.fillWidth: true
            hoverEnabled: true
            focusPolicy: Qt.TabFocus
            Accessible.role: Accessible.Button
            Accessible.name: row.name
            Accessible.description: "Tool call; " + (row.expanded ? "hide input" : "show input")
            onClicked: row.expanded = !row.expanded

            contentItem: RowLayout {
                spacing: 6

                Symbol {
                    objectName: "tool-call-chevron"
                    symbol: "chevron.right"
                    size: 10
                    color: row.secondaryColor
                    rotation: row.expanded ? 90 : 0
                    Behavior on rotation {
                        NumberAnimation { duration: 200; easing.type: Easing.OutCubic }
                    }
                }
                Symbol {
                    symbol: "cursorarrow.rays"
                    size: 13
                    color: palette.windowText
                }
                Text {
                    objectName: "tool-call-name"
                    text: row.name
                    font.family: "monospace"
                    font.pointSize: Application.font.pointSize - 1
                    font.weight: Font.Medium
                    color: palette.windowText
                    textFormat: Text.PlainText
                }
                Text {
                    objectName: "tool-call-summary"
                    text: TranscriptText.compact(row.input)
                    font.family: "monospace"
                    font.pointSize: Application.font.pointSize - 1
                    color: row.secondaryColor
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    Layout.fillWidth: true
                }
            }
        }

        Loader {
            active: row.expanded
            visible: active
            Layout.fillWidth: true

            sourceComponent: Rectangle {
                implicitHeight: inputText.implicitHeight + 20
                radius: 6
                color: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.06)

                TextEdit {
                    id: inputText

                    objectName: "tool-call-input"
                    x: 10
                    y: 10
                    width: parent.width - 20
                    text: TranscriptText.pretty(row.input)
                    textFormat: TextEdit.PlainText
                    wrapMode: TextEdit.Wrap
                    font.family: "monospace"
                    font.pointSize: Application.font.pointSize - 2
                    readOnly: true
                    selectByMouse: true
                    color: palette.windowText
                    selectionColor: palette.highlight
                    selectedTextColor: palette.highlightedText
                }
            }
        }
    }
}
