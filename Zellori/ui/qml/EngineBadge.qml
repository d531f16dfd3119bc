// The engine's mark: a rounded square in the engine's tint with its white symbol.
import QtQuick

Rectangle {
    id: badge

    // "claude" or "codex".
    property string engine
    property real size: 20

    // Deep enough that the white symbol stands out at the gradient's light end too, which is
    // the tint 12 % lighter. Written out rather than computed: the first lookup of `Qt` in a
    // document costs a start about half a millisecond.
    readonly property color tint: engine === "codex" ? "#5c6bed" : "#c46140"
    readonly property color lightTint: engine === "codex" ? "#6d7dff" : "#dc6d47"

    implicitWidth: size
    implicitHeight: size
    radius: 0.28 * size
    gradient: Gradient {
        GradientStop { position: 0; color: badge.lightTint }
        GradientStop { position: 1; color: badge.tint }
    }
    Accessible.ignored: true

    Symbol {
        anchors.centerIn: parent
        symbol: badge.engine === "codex" ? "chevron.left.forwardslash.chevron.right" : "sparkle"
        size: badge.size / 2
        color: "white"
    }
}
