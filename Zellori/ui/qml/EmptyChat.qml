// A chat without messages: what it is for, and two prompts to start with.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zellori.Ui

ColumnLayout {
    id: emptyChat

    property string engine
    property string engineLabel

    signal send(string text)

    spacing: 22

    EngineBadge {
        // Text's name for Qt's value: the first lookup of `Qt` in a document costs a start
        // about half a millisecond.
        Layout.alignment: Text.AlignHCenter
        Layout.topMargin: 32
        engine: emptyChat.engine
        size: 52
    }

    ColumnLayout {
        Layout.fillWidth: true
        Layout.leftMargin: 32
        Layout.rightMargin: 32
        spacing: 8

        Label {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: "New " + emptyChat.engineLabel + " chat"
            font.pointSize: Application.font.pointSize + 5
            font.weight: Font.DemiBold
            wrapMode: Text.Wrap
        }
        Label {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: "Ask a question, or give " + emptyChat.engineLabel
                  + " a Zellori address to open. This chat always uses " + emptyChat.engineLabel
                  + "; start a new chat to use another model."
            color: palette.placeholderText
            wrapMode: Text.Wrap
        }
    }

    SuggestionCard {
        Layout.fillWidth: true
        Layout.leftMargin: 32
        Layout.rightMargin: 32
        symbol: "safari"
        title: "Open your Zelloris"
        detail: "Browse your registered services and discover their controls."
        help: "Sends this prompt to " + emptyChat.engineLabel
        onActivated: emptyChat.send(
                         "Open zellori://home/ and show me the available Zelloris. Do not change anything.")
    }

    SuggestionCard {
        Layout.fillWidth: true
        Layout.leftMargin: 32
        Layout.rightMargin: 32
        Layout.bottomMargin: 32
        symbol: "hammer"
        title: "Work on Zellori"
        detail: "Open the development page to browse this app's source and ask for changes."
        help: "Sends this prompt to " + emptyChat.engineLabel
        onActivated: emptyChat.send(App.developmentPrompt)
    }
}
