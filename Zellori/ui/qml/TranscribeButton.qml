// The composer's transcribe control: records a voice message and puts its transcript into the
// draft, never sending it. A "Cancel" button stands beside it while it records or works.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zellori.Ui

ColumnLayout {
    id: transcribe

    // The composer's draft; a transcript comes back through draftEdited.
    property string draft
    // The recorder's state and the taps, for tests and the composer.
    readonly property TranscribeControl control: scribe

    signal draftEdited(string text)

    spacing: 2

    TranscribeControl {
        id: scribe
        draft: transcribe.draft
        onDraftEdited: text => transcribe.draftEdited(text)
    }

    RowLayout {
        spacing: 6

        Button {
            id: mainButton

            objectName: "transcribe"
            // "&&" draws one ampersand: a single one would mark a mnemonic and vanish.
            text: scribe.recording ? "Stop && Transcribe"
                                   : scribe.working ? "Transcribing…" : "Transcribe"
            icon.source: scribe.recording ? "qrc:/symbols/stop.circle.fill.svg"
                                          : scribe.working ? "" : "qrc:/symbols/mic.svg"
            icon.color: palette.buttonText
            enabled: !scribe.working
            onClicked: scribe.tap()
            LayoutProbe.name: "transcribe"
            ToolTip.visible: hovered
            ToolTip.delay: 600
            ToolTip.text: "Record using your existing ElevenLabs Scribe v2 account via the chat host. The transcript is inserted here, not sent."
        }
        Button {
            objectName: "transcribe-cancel"
            visible: scribe.recording || scribe.working
            text: "Cancel"
            onClicked: scribe.cancel()
            LayoutProbe.name: "transcribe-cancel"
        }
    }

    TextEdit {
        objectName: "transcribe-error"
        visible: scribe.error.length > 0
        text: scribe.error
        readOnly: true
        selectByMouse: true
        wrapMode: TextEdit.Wrap
        color: "red"
        font.pointSize: Application.font.pointSize - 2
        Layout.maximumWidth: 360
        LayoutProbe.name: "transcribe-error"
    }
}
