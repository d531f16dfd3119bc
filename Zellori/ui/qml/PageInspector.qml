// The right-hand column of the main window: the page the selected chat's model has open, with its
// address, its markdown and images, and the controls the model can use.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zellori.Ui

Item {
    id: inspector

    // The selected chat's page; null (or not present) shows the empty state.
    property PageView page: null
    // "Claude" or "Codex" for the selected chat, "" when no chat is selected.
    property string engineLabel: ""
    // "page" or "controls"; kept while pages come and go.
    property string tab: "page"

    // The application font's size, in points; the text styles are set relative to it.
    readonly property real bodySize: Application.font.pointSize > 0
                                     ? Application.font.pointSize : 10

    readonly property bool hasPage: page !== null && page.present
    readonly property var controls: hasPage ? page.controls : []

    implicitWidth: 320
    implicitHeight: 480

    ColumnLayout {
        objectName: "emptyState"
        visible: !inspector.hasPage
        anchors.fill: parent
        anchors.margins: 24
        spacing: 10

        Item { Layout.fillHeight: true }
        Symbol {
            objectName: "emptySymbol"
            // Text's names for Qt's values: the first lookup of `Qt` in a document costs a start
            // about half a millisecond.
            Layout.alignment: Text.AlignHCenter
            symbol: "doc.text.magnifyingglass"
            size: 30
            color: inspector.palette.placeholderText
        }
        Label {
            objectName: "emptyTitle"
            Layout.alignment: Text.AlignHCenter
            text: "No page open"
            font.bold: true
        }
        Label {
            objectName: "emptyMessage"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: "When " + (inspector.engineLabel.length > 0 ? inspector.engineLabel : "the model")
                  + " opens a Zellori address, the page, its images and its controls appear here."
            font.pointSize: inspector.bodySize - 1
            color: inspector.palette.placeholderText
        }
        Item { Layout.fillHeight: true }
    }

    // The page's column is made while there is a page: a new chat, and every start before the
    // model opens one, shows only the empty state.
    Loader {
        anchors.fill: parent
        active: inspector.hasPage
        Component.onCompleted: setSource("PageColumn.qml", { inspector: inspector })
    }
}
