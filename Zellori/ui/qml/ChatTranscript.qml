// The selected chat's transcript, as the thread view shows it.
import QtQuick
import Zellori.Ui

Transcript {
    objectName: "transcript"
    messages: App.chat.messages
    engine: App.chat.engine
    engineLabel: App.chat.engineLabel
    busy: App.chat.busy
    threadId: App.chat.threadId
}
