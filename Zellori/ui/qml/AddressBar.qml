// The page address above the inspector's sections, with a lock for https and a copy button.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zellori.Ui

Item {
    id: addressBar

    property string uri

    // The application font's size, in points; the text styles are set relative to it.
    readonly property real bodySize: Application.font.pointSize > 0
                                     ? Application.font.pointSize : 10

    implicitHeight: bar.implicitHeight + 24
    implicitWidth: bar.implicitWidth + 24

    Rectangle {
        id: bar
        anchors.fill: parent
        anchors.margins: 12
        implicitHeight: row.implicitHeight + 14
        implicitWidth: row.implicitWidth + 20
        radius: 7
        color: addressBar.palette.base
        border.color: addressBar.palette.midlight
        border.width: 1

        HoverHandler { id: barHover }
        ToolTip.visible: barHover.hovered && !copyButton.hovered && addressBar.uri.length > 0
        ToolTip.text: addressBar.uri
        ToolTip.delay: 600

        RowLayout {
            id: row
            anchors.fill: parent
            anchors.leftMargin: 10
            anchors.rightMargin: 10
            anchors.topMargin: 7
            anchors.bottomMargin: 7
            spacing: 6

            Symbol {
                objectName: "addressSymbol"
                symbol: PageInspectorLayout.addressSymbol(addressBar.uri)
                size: 12
                color: addressBar.palette.placeholderText
            }

            // Shortened in the middle while it is only looked at; the whole address once
            // focused, so what is selected and copied is the real address.
            TextInput {
                id: address
                objectName: "address"
                Layout.fillWidth: true
                // Its width comes from the row alone; the shortened text follows the width.
                Layout.preferredWidth: 0
                readOnly: true
                selectByMouse: true
                clip: true
                // Reached by Tab to read or copy the whole address.
                activeFocusOnTab: true
                Accessible.role: Accessible.EditableText
                Accessible.name: "Page address"
                Accessible.description: addressBar.uri
                text: activeFocus ? addressBar.uri : shortened.elidedText
                font.family: "monospace"
                font.pointSize: addressBar.bodySize - 2
                color: addressBar.palette.text
                selectionColor: addressBar.palette.highlight
                selectedTextColor: addressBar.palette.highlightedText
                onActiveFocusChanged: if (activeFocus) ensureVisible(0)

                TextMetrics {
                    id: shortened
                    font: address.font
                    text: addressBar.uri
                    elide: Text.ElideMiddle
                    elideWidth: Math.max(0, address.width)
                }
            }

            ToolButton {
                id: copyButton
                objectName: "copyAddressButton"
                flat: true
                padding: 2
                display: AbstractButton.IconOnly
                Accessible.name: "Copy page address"
                ToolTip.visible: hovered
                ToolTip.text: "Copy page address"
                ToolTip.delay: 600
                contentItem: Symbol {
                    symbol: "doc.on.doc"
                    size: 13
                    color: addressBar.palette.buttonText
                }
                onClicked: Clipboard.setText(addressBar.uri)
            }
        }
    }
}
