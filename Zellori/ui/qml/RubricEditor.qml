// The completion rubric's editor in the composer's goal controls: the rubric, the auto-continue
// switch and what they do. In a file of its own, loaded while the rubric is unfolded, so that a
// start loads none of the types below.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zellori.Ui

ColumnLayout {
    // The controls the editor is part of, with their chat.
    required property RubricControls rubricControls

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
            font.pointSize: Application.font.pointSize - 1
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
        font.pointSize: Application.font.pointSize - 1
        onToggled: rubricControls.chat.setRubric(rubricControls.chat.rubric, checked)
    }

    Label {
        Layout.fillWidth: true
        text: "Applies on Send. Up to 20 turns per run; uses your model subscription. Stops on completion, required approval, errors or repeated responses. Stop cancels the entire run."
        wrapMode: Text.Wrap
        font.pointSize: Application.font.pointSize - 2
        color: palette.placeholderText
    }
}
