// The composer's goal controls: the reasoning effort of Codex chats, the running goal with its
// pause button, and the completion rubric with the auto-continue switch.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zellori.Ui

ColumnLayout {
    id: rubricControls

    readonly property SelectedChat chat: App.chat
    readonly property var efforts: [
        { label: "Default", value: "default" },
        { label: "Low", value: "low" },
        { label: "Medium", value: "medium" },
        { label: "High", value: "high" },
        { label: "Extra high", value: "xhigh" }
    ]
    property bool expanded: false

    spacing: 6

    // The rows a chat shows only sometimes are made while they show: most chats never show them.
    Loader {
        active: rubricControls.chat.engine === "codex"
        visible: active
        Component.onCompleted: setSource("ReasoningEffortRow.qml",
                                         { rubricControls: rubricControls })
    }

    Loader {
        active: rubricControls.chat.autoContinue
        visible: active
        sourceComponent: RowLayout {
            spacing: 8

            Label {
                text: "Goal active"
                font.pointSize: Application.font.pointSize - 2
            }
            Button {
                objectName: "pause-goal"
                text: "Pause goal"
                icon.source: "qrc:/symbols/pause.fill.svg"
                icon.color: palette.buttonText
                flat: true
                onClicked: rubricControls.chat.stop()
                LayoutProbe.name: "pause-goal"
            }
        }
    }

    AbstractButton {
        id: disclosure

        objectName: "completion-rubric-disclosure"
        onClicked: rubricControls.expanded = !rubricControls.expanded
        Accessible.role: Accessible.Button
        Accessible.name: "Completion rubric"
        Accessible.description: rubricControls.expanded ? "Hide the rubric" : "Show the rubric"
        contentItem: RowLayout {
            spacing: 4
            Symbol {
                symbol: "chevron.right"
                size: 10
                color: palette.placeholderText
                rotation: rubricControls.expanded ? 90 : 0
                Behavior on rotation { NumberAnimation { duration: 150 } }
            }
            Label {
                text: "Completion rubric"
                font.pointSize: Application.font.pointSize - 1
            }
        }
    }

    Loader {
        Layout.fillWidth: true
        Layout.leftMargin: 14
        active: rubricControls.expanded
        visible: active
        Component.onCompleted: setSource("RubricEditor.qml", { rubricControls: rubricControls })
    }
}
