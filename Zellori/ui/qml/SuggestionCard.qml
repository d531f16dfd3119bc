// A prompt to start a chat with: a symbol, a title and what it does; clicking sends it.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zellori.Ui

AbstractButton {
    id: card

    property string symbol
    property string title
    property string detail
    property string help

    signal activated()

    padding: 14
    hoverEnabled: true
    onClicked: activated()
    Accessible.name: title
    ToolTip.visible: hovered && help.length > 0
    ToolTip.delay: 600
    ToolTip.text: help

    background: Rectangle {
        radius: 12
        color: card.hovered ? Qt.darker(palette.base, 1.03) : palette.base
        border.color: palette.mid
        border.width: 1
    }

    contentItem: RowLayout {
        spacing: 12

        Item {
            Layout.preferredWidth: 28
            Layout.preferredHeight: 28
            Symbol {
                anchors.centerIn: parent
                symbol: card.symbol
                size: 22
                color: palette.highlight
            }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Label {
                Layout.fillWidth: true
                text: card.title
                font.bold: true
                wrapMode: Text.Wrap
            }
            Label {
                Layout.fillWidth: true
                text: card.detail
                font.pointSize: Application.font.pointSize - 1
                wrapMode: Text.Wrap
            }
        }
        Symbol {
            symbol: "arrow.up.circle.fill"
            size: 22
            color: palette.highlight
        }
    }
}
