// One image of the open page, scaled to fit the column and at most 280 high; clicking it shows it
// larger, its context menu copies it.
import QtQuick
import QtQuick.Controls
import Zellori.Ui

AbstractButton {
    id: box

    // A map of PageView.images: number, source, width, height.
    property var image
    // The width of the column the image is fitted to.
    property real columnWidth

    readonly property real fitScale: image && image.width > 0 && image.height > 0
        ? Math.max(0, Math.min(columnWidth / image.width, 280 / image.height)) : 0

    objectName: "pageImage"
    implicitWidth: image ? image.width * fitScale : 0
    implicitHeight: image ? image.height * fitScale : 0
    hoverEnabled: true
    padding: 0
    focusPolicy: Qt.StrongFocus
    Accessible.role: Accessible.Button
    Accessible.name: "Image " + (image ? image.number : 0) + " from the current Zellori page"
    ToolTip.visible: hovered && !menu.visible
    ToolTip.text: "Show larger"
    ToolTip.delay: 600

    contentItem: Item {
        Image {
            id: picture
            objectName: "pageImagePicture"
            anchors.fill: parent
            source: box.image ? box.image.source : ""
            fillMode: Image.PreserveAspectFit
            smooth: true
            mipmap: true
        }
        Rectangle {
            anchors.fill: picture
            color: "transparent"
            radius: 6
            border.width: 1
            border.color: Qt.rgba(box.palette.windowText.r, box.palette.windowText.g,
                                  box.palette.windowText.b, 0.15)
        }
    }

    TapHandler {
        acceptedButtons: Qt.RightButton
        onTapped: menu.popup()
    }

    Menu {
        id: menu
        MenuItem {
            objectName: "copyImageItem"
            text: "Copy Image"
            onTriggered: Clipboard.setImage(box.image.source)
        }
    }
}
