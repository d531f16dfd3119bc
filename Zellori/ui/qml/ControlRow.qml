// One control in the inspector's list: its symbol, name and kind, unfolding to its detail (the
// input schema of a page control).
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zellori.Ui

Rectangle {
    id: row

    property string name
    property string symbol
    property color tint
    // "Navigate", "Query" or "Action".
    property string kind
    property string detail
    property bool expanded: false

    // The application font's size, in points; the text styles are set relative to it.
    readonly property real bodySize: Application.font.pointSize > 0
                                     ? Application.font.pointSize : 10

    objectName: "control-row"
    implicitWidth: column.implicitWidth + 20
    implicitHeight: column.implicitHeight + 20
    radius: 8
    color: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.05)

    ColumnLayout {
        id: column
        x: 10
        y: 10
        width: row.width - 20
        spacing: 8

        AbstractButton {
            objectName: "control-row-toggle"
            Layout.fillWidth: true
            hoverEnabled: true
            focusPolicy: Qt.TabFocus
            padding: 0
            Accessible.role: Accessible.Button
            Accessible.name: row.name + ", " + row.kind
            onClicked: row.expanded = !row.expanded

            contentItem: RowLayout {
                spacing: 8

                Symbol {
                    symbol: row.symbol
                    size: 18
                    color: row.tint
                }
                Text {
                    objectName: "control-row-name"
                    text: row.name
                    textFormat: Text.PlainText
                    font.family: "monospace"
                    font.pointSize: row.bodySize - 1
                    font.weight: Font.Medium
                    color: row.palette.windowText
                    elide: Text.ElideRight
                    // Natural width, giving way only to a narrow column.
                    Layout.minimumWidth: Math.min(implicitWidth, 24)
                }
                Rectangle {
                    implicitWidth: kindLabel.implicitWidth + 12
                    implicitHeight: kindLabel.implicitHeight + 4
                    radius: height / 2
                    color: Qt.rgba(row.tint.r, row.tint.g, row.tint.b, 0.12)

                    Text {
                        id: kindLabel
                        objectName: "control-row-kind"
                        anchors.centerIn: parent
                        text: row.kind
                        textFormat: Text.PlainText
                        font.pointSize: row.bodySize - 2
                        font.weight: Font.Medium
                        color: row.tint
                    }
                }
                Item { Layout.fillWidth: true }
                Symbol {
                    objectName: "control-row-chevron"
                    symbol: "chevron.right"
                    size: 10
                    color: row.palette.placeholderText
                    rotation: row.expanded ? 90 : 0
                    Behavior on rotation {
                        NumberAnimation { duration: 200; easing.type: Easing.OutCubic }
                    }
                }
            }
        }

        TextEdit {
            objectName: "control-row-detail"
            visible: row.expanded
            Layout.fillWidth: true
            text: row.detail
            textFormat: TextEdit.PlainText
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.Wrap
            font.family: "monospace"
            font.pointSize: row.bodySize - 2
            color: row.palette.windowText
            selectionColor: row.palette.highlight
            selectedTextColor: row.palette.highlightedText
        }
    }
}
