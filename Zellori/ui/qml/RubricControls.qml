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
        sourceComponent: RowLayout {
            spacing: 6

            Label {
                text: "Reasoning effort"
                font.pointSize: Qt.application.font.pointSize - 1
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
    }

    Loader {
        active: rubricControls.chat.autoContinue
        visible: active
        sourceComponent: RowLayout {
            spacing: 8

            Label {
                text: "Goal active"
                font.pointSize: Qt.application.font.pointSize - 2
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
                font.pointSize: Qt.application.font.pointSize - 1
            }
        }
    }

    Loader {
        Layout.fillWidth: true
        Layout.leftMargin: 14
        active: rubricControls.expanded
        visible: active
        sourceComponent: ColumnLayout {
            spacing: 6

            ScrollView {
                Layout.fillWidth: true
                Layout.preferredHeight: Math.min(Math.max(rubricField.implicitHeight,
                                                          2 * metrics.lineSpacing + 12),
                                                 6 * metrics.lineSpacing + 12)

                FontMetrics {
                    id: metrics
                    font: rubricField.font
                }

                TextArea {
                    id: rubricField

                    objectName: "completion-rubric"
                    placeholderText: "What must be verified before this task is done?"
                    text: rubricControls.chat.rubric
                    wrapMode: TextEdit.Wrap
                    enabled: !rubricControls.chat.busy
                    font.pointSize: Qt.application.font.pointSize - 1
                    Accessible.name: "Rubric"
                    // Tab moves on rather than typing a tab, so the keyboard can leave the field.
                    Keys.onTabPressed: nextItemInFocusChain(true).forceActiveFocus(Qt.TabFocusReason)
                    Keys.onBacktabPressed: nextItemInFocusChain(false).forceActiveFocus(
                                               Qt.BacktabFocusReason)
                    onTextChanged: {
                        if (text !== rubricControls.chat.rubric)
                            rubricControls.chat.setRubric(text, rubricControls.chat.autoContinue)
                    }
                }
            }

            Switch {
                objectName: "auto-continue"
                text: "Auto-continue until complete"
                checked: rubricControls.chat.autoContinue
                enabled: rubricControls.chat.rubric.trim().length > 0
                font.pointSize: Qt.application.font.pointSize - 1
                onToggled: rubricControls.chat.setRubric(rubricControls.chat.rubric, checked)
            }

            Label {
                Layout.fillWidth: true
                text: "Applies on Send. Up to 20 turns per run; uses your model subscription. Stops on completion, required approval, errors or repeated responses. Stop cancels the entire run."
                wrapMode: Text.Wrap
                font.pointSize: Qt.application.font.pointSize - 2
                color: palette.placeholderText
            }
        }
    }
}
