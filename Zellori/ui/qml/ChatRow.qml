// One chat in the sidebar: its engine's badge, title and preview, and a spinner while it
// responds.
import QtQuick
import QtQuick.Controls
import Zellori.Ui

// Placed by hand rather than by layouts: the sidebar makes a row for every chat it shows.
Item {
    id: row

    property string title
    property string engine
    property string preview
    property bool busy
    // Drawn on the selection's highlight, in its text colour.
    property bool highlighted

    // The texts start after the badge and the gap; the spinner, while there, takes its width and
    // another gap at the end.
    readonly property real textX: badge.width + 9
    readonly property real spinnerRoom: busy ? spinner.width + 9 : 0
    readonly property real textWidth: Math.max(0, width - textX - spinnerRoom)

    implicitWidth: textX + Math.max(titleText.implicitWidth, previewText.implicitWidth)
                   + spinnerRoom
    implicitHeight: Math.max(badge.y + badge.height, previewText.y + previewText.height + 3,
                             busy ? spinner.y + spinner.height : 0)
    LayoutProbe.name: "chat-row-" + engine

    EngineBadge {
        id: badge

        y: 4
        engine: row.engine
        size: 20
    }

    // Plain texts rather than the style's labels, which cost more to make.
    Text {
        id: titleText

        x: row.textX
        y: 3
        width: row.textWidth
        text: row.title
        elide: Text.ElideRight
        maximumLineCount: 1
        color: row.highlighted ? palette.highlightedText : palette.text
    }
    Text {
        id: previewText

        x: row.textX
        y: titleText.y + titleText.height + 2
        width: row.textWidth
        text: row.preview
        elide: Text.ElideRight
        maximumLineCount: 1
        font.pointSize: Application.font.pointSize - 2
        color: row.highlighted ? palette.highlightedText : palette.placeholderText
    }

    // Made only while the chat responds.
    Loader {
        id: spinner

        x: row.width - width
        y: 5
        width: 16
        height: 16
        active: row.busy
        sourceComponent: BusyIndicator {
            running: true
        }
    }
}
