// A fenced code block of rendered Markdown: the language and a copy button above the code.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zellori.Ui

Rectangle {
    id: codeBlock

    property string language
    property string code
    // Set by the copy button; any change of the code (a reply still streaming in) clears it.
    property bool copied: false

    readonly property real bodySize: Application.font.pointSize > 0
                                     ? Application.font.pointSize : 10
    readonly property color secondaryColor: palette.placeholderText
    readonly property color separatorColor: Qt.rgba(palette.windowText.r, palette.windowText.g,
                                                    palette.windowText.b, 0.15)

    onCodeChanged: copied = false

    implicitWidth: content.implicitWidth
    implicitHeight: content.implicitHeight
    radius: 8
    color: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.05)
    border.width: 1
    border.color: separatorColor

    Column {
        id: content
        width: parent.width

        Item {
            width: parent.width
            implicitWidth: header.implicitWidth + 24
            implicitHeight: header.implicitHeight + 12

            RowLayout {
                id: header
                anchors.fill: parent
                anchors.leftMargin: 12
                anchors.rightMargin: 12
                anchors.topMargin: 6
                anchors.bottomMargin: 6

                Label {
                    objectName: "codeLanguage"
                    text: codeBlock.language.length > 0 ? codeBlock.language : "Text"
                    font.pointSize: codeBlock.bodySize - 2
                    color: codeBlock.secondaryColor
                }

                Item { Layout.fillWidth: true }

                Button {
                    id: copyButton
                    objectName: "copyButton"
                    flat: true
                    padding: 2
                    horizontalPadding: 4
                    text: codeBlock.copied ? "Copied" : "Copy"
                    font.pointSize: codeBlock.bodySize - 2
                    Accessible.name: text
                    Accessible.description: "Copy code"
                    ToolTip.text: "Copy code"
                    ToolTip.visible: hovered
                    ToolTip.delay: 600
                    contentItem: Row {
                        spacing: 4
                        Symbol {
                            anchors.verticalCenter: parent.verticalCenter
                            symbol: codeBlock.copied ? "checkmark" : "doc.on.doc"
                            size: Math.round(copyLabel.font.pointSize * 4 / 3)
                            color: copyLabel.color
                        }
                        Label {
                            id: copyLabel
                            anchors.verticalCenter: parent.verticalCenter
                            text: copyButton.text
                            font: copyButton.font
                            color: palette.buttonText
                        }
                    }
                    onClicked: {
                        Clipboard.setText(codeBlock.code)
                        codeBlock.copied = true
                    }
                }
            }
        }

        Rectangle {
            width: parent.width
            height: 1
            color: codeBlock.separatorColor
        }

        TextEdit {
            objectName: "codeText"
            width: parent.width
            padding: 12
            // The line spacing follows the last line too.
            bottomPadding: 10
            textFormat: TextEdit.RichText
            text: MarkdownBlocks.plainText(codeBlock.code, 2)
            font.family: "monospace"
            font.pointSize: codeBlock.bodySize - 1
            color: palette.windowText
            selectionColor: palette.highlight
            selectedTextColor: palette.highlightedText
            wrapMode: TextEdit.Wrap
            readOnly: true
            selectByMouse: true
        }
    }
}
