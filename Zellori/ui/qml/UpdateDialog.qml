// The updater's own dialog: an update that was found, with what is new, "Install" and "Later";
// the install under way; after a check the user asked for, that this is the newest version; or
// why a check or an install the user asked for failed.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

ApplicationWindow {
    id: dialog

    property QtObject updater: null
    // Set when a check the user asked for found nothing newer.
    property bool upToDate: false
    // Why the last check or install the user asked for failed; empty when none did.
    property string failure: ""
    property bool failedInstalling: false

    readonly property bool installing: !!updater && updater.isInstalling
    readonly property bool offering: !!updater && updater.hasOffer
    readonly property bool failed: failure.length > 0
    readonly property bool answered: upToDate || failed

    objectName: "update-dialog"
    title: "Software Update"
    width: 460
    height: 300
    visible: false
    flags: Qt.Dialog

    // Shown while there is something to say; a window the user closed opens again for the next.
    function refresh() {
        if (offering || installing || answered) {
            show()
            raise()
            requestActivate()
        } else {
            close()
        }
    }
    function dismiss() {
        upToDate = false
        failure = ""
        close()
    }

    // The updater's news: the app's main window calls these for the first, which makes the
    // dialog, and the dialog follows the updater from then on.
    function showUpToDate() {
        failure = ""
        upToDate = true
        refresh()
    }
    function followOffer() {
        if (updater.hasOffer) {
            upToDate = false
            failure = ""
        }
        refresh()
    }
    function showFailure(description) {
        failedInstalling = updater.isInstalling
        upToDate = false
        failure = description
        refresh()
    }

    Connections {
        target: dialog.updater
        function onUpToDate() { dialog.showUpToDate() }
        function onOfferChanged() { dialog.followOffer() }
        function onIsInstallingChanged() { dialog.refresh() }
        function onFailed(description) { dialog.showFailure(description) }
    }

    onClosing: {
        if (dialog.offering)
            dialog.updater.postponeUpdate()
        dialog.upToDate = false
        dialog.failure = ""
    }

    // The content is made while the dialog is shown: most runs of the app never show it.
    Loader {
        anchors.fill: parent
        anchors.margins: 20
        active: dialog.visible
        Component.onCompleted: setSource("UpdateDialogContent.qml", { dialog: dialog })
    }
}
