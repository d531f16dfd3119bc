// The page column of the inspector while its chat has a page open: the page's address, the
// picker between the page and its controls, and the one picked. In a file of its own, loaded when
// there is a page, so that a start without one loads none of the types below.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zellori.Ui

ColumnLayout {
    // The inspector the column belongs to: its page, its controls and the tab picked.
    required property PageInspector inspector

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

    Component {
        id: pageContent
        PageContent { page: inspector.page }
    }

    Component {
        id: controlList
        ControlList { controls: inspector.controls }
    }
}
