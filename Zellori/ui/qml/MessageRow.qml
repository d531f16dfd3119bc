// One message of the transcript, drawn by its role.
import QtQuick
import Zellori.Ui

Loader {
    id: messageRow

    // "user", "assistant", "tool" or "system".
    property string role
    property string text
    // The message's engine label and the chat's engine ("claude" or "codex").
    property string engineLabel
    property string engine
    // Whether a tool call shows its whole input; follows the row's button.
    property bool toolExpanded: false

    // The name the row's frame is reported under in layout snapshots.
    readonly property string probeName: "message-" + role

    objectName: probeName
    LayoutProbe.name: probeName
    height: item ? item.implicitHeight : 0
    // Each row is made at the row's width, which the loader would set only once it is made: its
    // text is laid out once, at that width.
    sourceComponent: {
        switch (role) {
        case "user": return userBubble
        case "assistant": return assistantReply
        case "tool": return toolCallRow
        case "system": return statusNote
        default: return null
        }
    }

    Component {
        id: userBubble

        UserBubble {
            width: messageRow.width
            text: messageRow.text
        }
    }
    Component {
        id: assistantReply

        AssistantReply {
            width: messageRow.width
            text: messageRow.text
            engine: messageRow.engine
            label: messageRow.engineLabel
        }
    }
    Component {
        id: toolCallRow

        ToolCallRow {
            width: messageRow.width
            text: messageRow.text
            expanded: messageRow.toolExpanded
            onExpandedChanged: messageRow.toolExpanded = expanded
        }
    }
    Component {
        id: statusNote

        StatusNote {
            width: messageRow.width
            text: messageRow.text
        }
    }
}
