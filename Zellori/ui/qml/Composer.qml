// Where the user writes to the chat: the message field, the rubric controls and the footer with
// Stop and Send. Sending leaves the field alone; the model clears the draft once the message is
// really sent, so an interrupting message stays visible until the old reply has ended.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zellori.Ui

Item {
    id: composer

    readonly property SelectedChat chat: App.chat
    readonly property bool busy: chat.busy
    readonly property alias focused: field.activeFocus

    function send() {
        if (chat.draft.length > 0)
            chat.send(chat.draft)
    }

    implicitHeight: box.implicitHeight + 8 + 18

    Shortcut {
        sequence: "Ctrl+."
        enabled: composer.busy
        onActivated: composer.chat.stop()
    }
    Shortcut {
        sequences: ["Ctrl+Return", "Ctrl+Enter"]
        onActivated: composer.send()
    }

    Connections {
        target: composer.chat
        function onIdentityChanged() { field.forceActiveFocus() }
    }
    Component.onCompleted: field.forceActiveFocus()

    Rectangle {
        id: box

        x: Math.round((composer.width - width) / 2)
        y: 8
        width: Math.max(0, Math.min(760, composer.width - 2 * 28))
        implicitHeight: column.implicitHeight + 12 + 8
        radius: 14
        color: palette.base
        border.width: 1
        border.color: field.activeFocus ? Qt.rgba(palette.highlight.r, palette.highlight.g,
                                                  palette.highlight.b, 0.5)
                                        : palette.mid
        LayoutProbe.name: "composer"

        // A faint shadow under the box.
        Rectangle {
            z: -1
            anchors.fill: parent
            anchors.topMargin: 2
            anchors.bottomMargin: -2
            radius: parent.radius
            color: "#0f000000"
        }

        TapHandler {
            onTapped: field.forceActiveFocus()
        }

        ColumnLayout {
            id: column

            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.leftMargin: 14
            anchors.rightMargin: 14
            anchors.topMargin: 12
            spacing: 8

            ScrollView {
                id: fieldScroll

                readonly property real lineHeight: fontMetrics.lineSpacing

                Layout.fillWidth: true
                Layout.preferredHeight: Math.min(Math.max(field.implicitHeight, lineHeight),
                                                 5 * lineHeight + field.topPadding
                                                 + field.bottomPadding)

                FontMetrics {
                    id: fontMetrics
                    font: field.font
                }

                TextArea {
                    id: field

                    objectName: "message-input"
                    placeholderText: "Message " + composer.chat.engineLabel
                    text: composer.chat.draft
                    wrapMode: TextEdit.Wrap
                    background: null
                    leftPadding: 0
                    rightPadding: 0
                    topPadding: 2
                    bottomPadding: 2
                    LayoutProbe.name: "message-input"
                    Accessible.name: "Message"
                    // Tab moves on rather than typing a tab, so the keyboard can leave the field.
                    Keys.onTabPressed: nextItemInFocusChain(true).forceActiveFocus(Qt.TabFocusReason)
                    Keys.onBacktabPressed: nextItemInFocusChain(false).forceActiveFocus(
                                               Qt.BacktabFocusReason)
                    onTextChanged: if (text !== composer.chat.draft) composer.chat.setDraft(text)
                    Keys.onReturnPressed: event => {
                        if (event.modifiers & (Qt.ShiftModifier | Qt.ControlModifier)) {
                            event.accepted = false
                            return
                        }
                        composer.send()
                    }
                    Keys.onEnterPressed: event => {
                        if (event.modifiers & Qt.ShiftModifier) {
                            event.accepted = false
                            return
                        }
                        composer.send()
                    }
                }
            }

            // The voice control, made anew for every chat: a recording or a transcription under
            // way ends with its chat, so a transcript never lands in another chat's draft.
            Loader {
                id: transcribeLoader

                readonly property string chatId: composer.chat.threadId

                Layout.fillWidth: true
                onChatIdChanged: {
                    active = false
                    active = true
                }
                sourceComponent: TranscribeButton {
                    // The chat this control was made for; a late answer goes nowhere else.
                    property string madeFor

                    Component.onCompleted: madeFor = composer.chat.threadId
                    draft: composer.chat.draft
                    onDraftEdited: text => {
                        if (madeFor === composer.chat.threadId)
                            composer.chat.setDraft(text)
                    }
                }
            }

            RubricControls {
                Layout.fillWidth: true
            }

            RowLayout {
                Layout.fillWidth: true
                Layout.bottomMargin: 0
                spacing: 6

                HoverHandler { id: footerHover }
                ToolTip.visible: footerHover.hovered && !stopButton.hovered && !sendButton.hovered
                ToolTip.delay: 600
                ToolTip.text: "This chat always uses " + composer.chat.engineLabel

                Symbol {
                    symbol: "lock.fill"
                    size: 11
                    color: palette.placeholderText
                }
                Label {
                    text: composer.chat.engineLabel
                    font.pointSize: Application.font.pointSize - 2
                    color: palette.placeholderText
                }
                Item { Layout.fillWidth: true }

                Button {
                    id: stopButton

                    objectName: "stop-response"
                    visible: composer.busy
                    text: "Stop"
                    icon.source: "qrc:/symbols/stop.fill.svg"
                    icon.color: "white"
                    palette.button: "#A8201A"
                    palette.buttonText: "white"
                    onClicked: composer.chat.stop()
                    LayoutProbe.name: "stop-response"
                    ToolTip.visible: hovered
                    ToolTip.delay: 600
                    ToolTip.text: "Stop this response and pause the goal (Ctrl+.)"
                }
                Button {
                    id: sendButton

                    objectName: "send-message"
                    text: composer.busy ? "Interrupt && Send" : "Send"
                    icon.source: "qrc:/symbols/arrow.up.svg"
                    icon.color: palette.buttonText
                    highlighted: true
                    enabled: composer.chat.draft.length > 0
                    onClicked: composer.send()
                    LayoutProbe.name: "send-message"
                    ToolTip.visible: hovered
                    ToolTip.delay: 600
                    ToolTip.text: composer.busy
                                  ? "Stop the current run, pause its goal, then send your message"
                                  : "Send (Return)"
                }
            }
        }
    }
}
