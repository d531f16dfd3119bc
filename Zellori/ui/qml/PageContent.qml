// The page tab of the inspector: the page's markdown, then its images, each of which opens
// larger in a sheet that stays until "Done", even when a new page arrives meanwhile.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zellori.Ui

ColumnLayout {
    id: content

    property PageView page: null
    // The image map (of page.images) shown in the sheet, or null while it is closed.
    property var enlarged: null

    objectName: "pageContent"
    spacing: 16

    MarkdownText {
        objectName: "pageMarkdown"
        Layout.fillWidth: true
        text: content.page ? content.page.markdown : ""
        density: "compact"
    }

    Repeater {
        model: content.page ? content.page.images : []

        PageImageBox {
            required property var modelData
            columnWidth: content.width
            image: modelData
            onClicked: content.enlarged = modelData
        }
    }

    EnlargedImageSheet {
        image: content.enlarged
        onDone: content.enlarged = null
    }
}
