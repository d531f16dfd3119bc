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
    readonly property real bodySize: Qt.application.font.pointSize > 0
                                     ? Qt.application.font.pointSize : 10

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
            Layout.alignment: Qt.AlignHCenter
            symbol: "doc.text.magnifyingglass"
            size: 30
            color: inspector.palette.placeholderText
        }
        Label {
            objectName: "emptyTitle"
            Layout.alignment: Qt.AlignHCenter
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
        sourceComponent: pageColumn
    }

    Component {
        id: pageColumn

        ColumnLayout {
            spacing: 0

            AddressBar {
                Layout.fillWidth: true
                uri: inspector.hasPage ? inspector.page.uri : ""
            }

            TabBar {
                id: sectionPicker
                objectName: "sectionPicker"
                Layout.fillWidth: true
                Layout.leftMargin: 12
                Layout.rightMargin: 12
                Layout.bottomMargin: 10
                Accessible.role: Accessible.PageTabList
                Accessible.name: "Section"
                currentIndex: inspector.tab === "controls" ? 1 : 0
                onCurrentIndexChanged: inspector.tab = currentIndex === 1 ? "controls" : "page"

                TabButton {
                    objectName: "pageTab"
                    text: "Page"
                }
                TabButton {
                    objectName: "controlsTab"
                    text: "Controls (" + inspector.controls.length + ")"
                }
            }

            Rectangle {
                Layout.fillWidth: true
                implicitHeight: 1
                color: Qt.rgba(inspector.palette.windowText.r, inspector.palette.windowText.g,
                               inspector.palette.windowText.b, 0.15)
            }

            ScrollView {
                id: scroll
                objectName: "sectionScroll"
                Layout.fillWidth: true
                Layout.fillHeight: true
                contentWidth: availableWidth
                contentHeight: section.implicitHeight + 28
                ScrollBar.horizontal.policy: ScrollBar.AlwaysOff

                Loader {
                    id: section
                    x: 14
                    y: 14
                    width: scroll.availableWidth - 28
                    sourceComponent: inspector.tab === "controls" ? controlList : pageContent
                }
            }
        }
    }

    Component {
        id: pageContent
        PageContent { page: inspector.page }
    }

    Component {
        id: controlList
        ControlList { controls: inspector.controls }
    }
}
