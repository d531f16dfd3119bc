// A message the user sent: a bubble on the trailing side with selectable text.
import QtQuick

Item {
    id: bubble

    property string text

    // The bubble leaves at least this much room on its leading side.
    readonly property real leadingSpace: 80

    implicitHeight: box.height
    implicitWidth: leadingSpace + box.width
    Accessible.role: Accessible.StaticText
    Accessible.name: "You: " + text

    // The text's width on one line, before wrapping.
    Text {
        id: natural

        visible: false
        text: bubble.text
        font: field.font
        textFormat: Text.PlainText
    }

    Rectangle {
        id: box

        objectName: "user-bubble"
        anchors.right: parent.right
        width: Math.min(natural.implicitWidth + 1, Math.max(0, bubble.width - bubble.leadingSpace - 28)) + 28
        height: field.implicitHeight + 18
        radius: 16
        color: Qt.rgba(palette.highlight.r, palette.highlight.g, palette.highlight.b, 0.14)

        TextEdit {
            id: field

            objectName: "user-bubble-text"
            x: 14
            y: 9
            width: parent.width - 28
            text: bubble.text
            textFormat: TextEdit.PlainText
            wrapMode: TextEdit.Wrap
            readOnly: true
            selectByMouse: true
            color: palette.windowText
            selectionColor: palette.highlight
            selectedTextColor: palette.highlightedText
            Accessible.ignored: true
        }
    }
}
