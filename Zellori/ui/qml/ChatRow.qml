// One chat in the sidebar: its engine's badge, title and preview, and a spinner while it
// responds.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zellori.Ui

RowLayout {
    id: row

    property string title
    property string engine
    property string preview
    property bool busy
    // Drawn on the selection's highlight, in its text colour.
    property bool highlighted

    spacing: 9
    LayoutProbe.name: "chat-row-" + engine

    EngineBadge {
        Layout.alignment: Qt.AlignTop
        Layout.topMargin: 4
        engine: row.engine
        size: 20
    }

    ColumnLayout {
        Layout.fillWidth: true
        Layout.alignment: Qt.AlignTop
        Layout.topMargin: 3
        Layout.bottomMargin: 3
        spacing: 2

        // Plain texts rather than the style's labels, which cost more to make: the sidebar makes
        // a row for every chat it shows.
        Text {
            Layout.fillWidth: true
            text: row.title
            elide: Text.ElideRight
            maximumLineCount: 1
            color: row.highlighted ? palette.highlightedText : palette.text
        }
        Text {
            Layout.fillWidth: true
            text: row.preview
            elide: Text.ElideRight
            maximumLineCount: 1
            font.pointSize: Application.font.pointSize - 2
            color: row.highlighted ? palette.highlightedText : palette.placeholderText
        }
    }

    // Made only while the chat responds.
    Loader {
        Layout.alignment: Qt.AlignTop
        Layout.topMargin: 5
        Layout.preferredWidth: 16
        Layout.preferredHeight: 16
        visible: row.busy
        active: row.busy
        sourceComponent: BusyIndicator {
            running: true
        }
    }
}
