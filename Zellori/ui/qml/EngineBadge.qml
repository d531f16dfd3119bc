// The engine's mark: a rounded square in the engine's tint with its white symbol.
import QtQuick

Rectangle {
    id: badge

    // "claude" or "codex".
    property string engine
    property real size: 20

    // Deep enough that the white symbol stands out at the gradient's light end too.
    readonly property color tint: engine === "codex" ? Qt.rgba(0.36, 0.42, 0.93, 1)
                                                     : Qt.rgba(0.77, 0.38, 0.25, 1)

    implicitWidth: size
    implicitHeight: size
    radius: 0.28 * size
    gradient: Gradient {
        GradientStop { position: 0; color: Qt.lighter(badge.tint, 1.12) }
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
