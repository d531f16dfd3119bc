// The controls tab of the inspector: the built-in "go", then each control of the page in order.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zellori.Ui

ColumnLayout {
    id: list

    // Maps of PageView.controls: name, kind ("query" or "mutation"), inputSchema.
    property var controls: []

    // The application font's size, in points; the text styles are set relative to it.
    readonly property real bodySize: Application.font.pointSize > 0
                                     ? Application.font.pointSize : 10

    // Blue and orange drawn toward the text colour: dark on a light window, light on a dark one.
    readonly property color queryTint: Qt.tint(palette.windowText, "#a00a84ff")
    readonly property color actionTint: Qt.tint(palette.windowText, "#a0ff9500")

    spacing: 10

    Label {
        Layout.fillWidth: true
        text: "The model reaches these through its single zellori tool. Queries read the site; "
              + "actions can change data."
        wrapMode: Text.Wrap
        font.pointSize: list.bodySize - 2
        color: list.palette.placeholderText
    }

    ControlRow {
        Layout.fillWidth: true
        name: "go"
        symbol: "arrow.forward.circle"
        tint: list.palette.placeholderText
        kind: "Navigate"
        detail: "Open a page address. Always available."
    }

    Repeater {
        model: list.controls

        ControlRow {
            required property var modelData
            readonly property bool isAction: modelData.kind === "mutation"

            Layout.fillWidth: true
            name: modelData.name
            symbol: isAction ? "pencil.circle" : "magnifyingglass.circle"
            tint: isAction ? list.actionTint : list.queryTint
            kind: isAction ? "Action" : "Query"
            detail: TranscriptText.pretty(modelData.inputSchema)
        }
    }
}
