// One of the app's own notes in the transcript (an error, a stop, an interruption, a pause).
import QtQuick
import QtQuick.Layouts

Item {
    id: note

    property string text

    readonly property real indent: 28
    readonly property real maxBoxWidth: Math.max(0, width - indent)

    implicitHeight: box.height
    implicitWidth: indent + box.implicitWidth
    Accessible.role: Accessible.StaticText
    Accessible.name: text

    Rectangle {
        id: box

        objectName: "status-note"
        x: note.indent
        width: Math.min(implicitWidth, note.maxBoxWidth)
        height: implicitHeight
        implicitWidth: row.implicitWidth + 24
        implicitHeight: row.implicitHeight + 18
        radius: 8
        color: Qt.rgba(1, 0.584, 0, 0.08)

        RowLayout {
            id: row

            x: 12
            y: 9
            width: parent.width - 24
            spacing: 8

            Symbol {
                symbol: "exclamationmark.circle"
                size: metrics.height * 0.9
                // Orange drawn toward the text colour: dark on a light window, light on a dark one.
                color: Qt.tint(palette.windowText, "#a0ff9500")
                Layout.alignment: Qt.AlignTop
                Layout.topMargin: 1
            }
            Text {
                id: label

                objectName: "status-note-text"
                text: note.text
                font.pointSize: Application.font.pointSize - 1
                color: palette.windowText
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
                Layout.fillWidth: true
            }
        }

        FontMetrics {
            id: metrics

            font: label.font
        }
    }
}
