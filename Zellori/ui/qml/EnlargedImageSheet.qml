// A page image shown larger over the window, until "Done" (or Return, or Escape) closes it.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zellori.Ui

Popup {
    id: sheet

    // A map of PageView.images to show, or null to close the sheet.
    property var image: null

    // Closing by any means: the owner clears `image`.
    signal done()

    readonly property size idealSize: image ? PageInspectorLayout.sheetSize(image.width, image.height)
                                            : Qt.size(480, 360)

    objectName: "enlargedImageSheet"
    parent: Overlay.overlay
    anchors.centerIn: parent
    width: parent ? Math.min(idealSize.width, parent.width) : idealSize.width
    height: parent ? Math.min(idealSize.height, parent.height) : idealSize.height
    modal: true
    focus: true
    padding: 0
    closePolicy: Popup.CloseOnEscape
    onImageChanged: image !== null ? open() : close()
    onClosed: if (image !== null) done()

    contentItem: ColumnLayout {
        spacing: 0
        // "Done" is the default action: Return closes the sheet.
        focus: true
        Keys.onReturnPressed: sheet.done()
        Keys.onEnterPressed: sheet.done()

        Image {
            objectName: "enlargedImage"
            Accessible.role: Accessible.Graphic
            Accessible.name: sheet.image ? "Image " + sheet.image.number + " from the current Zellori page"
                                         : ""
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.margins: 16
            source: sheet.image ? sheet.image.source : ""
            fillMode: Image.PreserveAspectFit
            smooth: true
            mipmap: true
        }

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: 1
            color: Qt.rgba(sheet.palette.windowText.r, sheet.palette.windowText.g,
                           sheet.palette.windowText.b, 0.15)
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 12
            Item { Layout.fillWidth: true }
            Button {
                objectName: "doneButton"
                text: "Done"
                highlighted: true
                onClicked: sheet.done()
            }
        }
    }
}
