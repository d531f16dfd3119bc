// The reasoning effort of a Codex chat's next turns, in the composer's goal controls. In a file
// of its own, loaded for Codex chats only, so that a start loads none of the types below.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zellori.Ui

RowLayout {
    // The controls the row is part of, with the efforts to choose from.
    required property RubricControls rubricControls

    spacing: 6

    Label {
        text: "Reasoning effort"
        font.pointSize: Application.font.pointSize - 1
    }
    ComboBox {
        objectName: "reasoning-effort"
        model: rubricControls.efforts
        textRole: "label"
        valueRole: "value"
        // Bound to `count` as well: the binding first runs before the items exist.
        currentIndex: count > 0 ? Math.max(0, indexOfValue(App.reasoningEffort)) : -1
        onActivated: App.reasoningEffort = currentValue
        ToolTip.visible: hovered
        ToolTip.delay: 600
        Accessible.name: "Reasoning effort"
        ToolTip.text: "Applies to the next Codex turn. Default uses the host configuration; the model remains Corvane 6."
    }
}
