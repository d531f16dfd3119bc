// A chat's messages as a scrolling column, oldest first, kept at the bottom as messages arrive.
// Rows are built only while visible, so long chats cost what fits on screen.
import QtQuick
import QtQuick.Controls
import Zellori.Ui

ListView {
    id: transcript

    // The chat's messages (a MessageListModel).
    property var messages
    // The chat's engine, "claude" or "codex", and its label, "Claude" or "Codex".
    property string engine
    property string engineLabel
    // Whether a reply is running; shows the working indicator.
    property bool busy: false
    // The chat shown; a different chat scrolls to the end at once.
    property string threadId

    // The message column: at most 760 wide, 28 from either edge, centred.
    readonly property real columnWidth: Math.max(0, Math.min(760, width - 2 * 28))
    readonly property real columnX: Math.round((width - columnWidth) / 2)

    // The tool calls shown unfolded, by message id: rows scrolled out of view are destroyed, and
    // one scrolled back in should look as it was left. Another chat starts over.
    property var unfoldedTools: ({})

    // Scrolling is asked for by the message count (animated), the busy flag and the chat
    // (at once); requests in one turn of the event loop merge, and "at once" wins, so a chat
    // switch that also changes the count jumps rather than glides.
    property bool scrollPending: false
    property bool scrollAnimated: false

    // Rows settle their heights after they are built, which would leave the end a little out
    // of view: while the view shows the end, it keeps showing it as the content changes.
    property bool pinnedToEnd: true
    // Whether the view has gone to the end the first time (see placeAtEnd).
    property bool placed: false

    model: messages
    spacing: 20
    topMargin: 24
    bottomMargin: 8
    clip: true
    // No current row: the list would keep it built wherever it is scrolled.
    currentIndex: -1
    keyNavigationEnabled: false
    boundsBehavior: Flickable.StopAtBounds
    flickableDirection: Flickable.VerticalFlick
    ScrollBar.vertical: ScrollBar {
        policy: size < 1 ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded
    }

    // A stop for the keyboard between the sidebar and the composer: the arrows and page keys
    // scroll it, as there is no current row to move.
    activeFocusOnTab: true
    Accessible.role: Accessible.List
    Accessible.name: "Transcript"
    Keys.onUpPressed: scrollBy(-40)
    Keys.onDownPressed: scrollBy(40)
    Keys.onPressed: event => {
        if (event.key === Qt.Key_PageUp)
            scrollBy(-0.9 * height)
        else if (event.key === Qt.Key_PageDown)
            scrollBy(0.9 * height)
        else
            return
        event.accepted = true
    }

    delegate: Item {
        id: delegateItem

        required property string messageId
        required property string role
        required property string text
        required property string engineLabel

        width: ListView.view.width
        height: row.height

        MessageRow {
            id: row

            x: transcript.columnX
            width: transcript.columnWidth
            role: delegateItem.role
            text: delegateItem.text
            engineLabel: delegateItem.engineLabel
            engine: transcript.engine
            toolExpanded: transcript.unfoldedTools[delegateItem.messageId] === true
            onToolExpandedChanged: {
                if (toolExpanded)
                    transcript.unfoldedTools[delegateItem.messageId] = true
                else
                    delete transcript.unfoldedTools[delegateItem.messageId]
            }
        }
    }

    // The working indicator and the bottom marker, 20 apart from the rows and each other. Heights
    // are bindings rather than a positioner's, so the end is known as soon as `busy` changes.
    footer: Item {
        readonly property real gap: transcript.count > 0 ? transcript.spacing : 0

        width: ListView.view.width
        height: marker.y + marker.height

        Row {
            id: indicator

            objectName: "working-indicator"
            x: transcript.columnX + 28
            y: parent.gap
            height: visible ? Math.max(spinner.height, workingText.implicitHeight) : 0
            visible: transcript.busy
            spacing: 8

            BusyIndicator {
                id: spinner

                anchors.verticalCenter: parent.verticalCenter
                width: 16
                height: 16
                padding: 0
                running: transcript.busy
            }
            Text {
                id: workingText

                objectName: "working-indicator-text"
                anchors.verticalCenter: parent.verticalCenter
                text: transcript.engineLabel + " is working…"
                color: palette.placeholderText
                textFormat: Text.PlainText
            }
        }
        Item {
            id: marker

            objectName: "bottom"
            x: transcript.columnX
            y: indicator.visible ? indicator.y + indicator.height + transcript.spacing : parent.gap
            width: transcript.columnWidth
            height: 1
        }
    }

    function scrollBy(distance) {
        scrollAnimation.stop()
        contentY = Math.max(originY - topMargin, Math.min(endY(), contentY + distance))
    }

    function requestScrollToEnd(animated) {
        scrollAnimated = scrollPending ? scrollAnimated && animated : animated
        scrollPending = true
        Qt.callLater(scrollToEnd)
    }

    // Where the bottom marker, with the bottom padding under it, meets the bottom edge. The
    // footer's place is exact where the content height is an estimate from the rows built so far.
    function endY() {
        const top = originY - topMargin
        if (!footerItem)
            return top
        return Math.max(top, footerItem.y + footerItem.height + bottomMargin - height)
    }

    function showsEnd() {
        return contentY >= endY() - 1
    }

    // Builds the rows at the end, so that the footer stands where it will stay.
    function layOutEnd() {
        forceLayout()
        positionViewAtEnd()
    }

    function scrollToEnd() {
        if (!scrollPending)
            return
        scrollPending = false
        scrollAnimation.stop()
        const from = contentY
        layOutEnd()
        const to = endY()
        if (!scrollAnimated || Math.abs(to - from) < 1) {
            contentY = to
            return
        }
        contentY = from
        scrollAnimation.from = from
        scrollAnimation.to = to
        scrollAnimation.start()
    }

    NumberAnimation {
        id: scrollAnimation

        target: transcript
        property: "contentY"
        duration: 250
        easing.type: Easing.InOutQuad
        // Rows built on the way may have moved the end; finish exactly there.
        onFinished: transcript.contentY = transcript.endY()
    }

    // Rows settle their heights after they are built; while the view shows the end it keeps
    // showing it.
    function keepEnd() {
        if (pinnedToEnd && !scrollPending && !scrollAnimation.running && !showsEnd())
            contentY = endY()
    }

    onContentYChanged: pinnedToEnd = showsEnd()
    onContentHeightChanged: Qt.callLater(keepEnd)
    onWidthChanged: placeAtEnd()
    onHeightChanged: {
        placeAtEnd()
        Qt.callLater(keepEnd)
    }

    onCountChanged: requestScrollToEnd(true)
    onBusyChanged: requestScrollToEnd(false)
    onThreadIdChanged: {
        unfoldedTools = {}
        requestScrollToEnd(false)
    }
    // The rows are made at the end from the start, rather than at the top and then again at the
    // end: a long chat's first frame makes only the rows it shows. A transcript made before its
    // place has a size goes to the end once it has one, not at a width of nothing.
    function placeAtEnd() {
        if (placed || width <= 0 || height <= 0)
            return
        placed = true
        positionViewAtEnd()
        requestScrollToEnd(false)
    }

    Component.onCompleted: placeAtEnd()
}
