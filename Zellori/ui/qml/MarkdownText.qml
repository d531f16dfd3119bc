// Markdown drawn as the app's own blocks (headings, paragraphs, lists, quotes, code, tables,
// rules) stacked top to bottom; inline styling inside each block comes from MarkdownBlocks.
// Replies use the regular density, page markdown the compact one.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zellori.Ui

Column {
    id: root

    property string text
    // "regular" or "compact".
    property string density: "regular"

    readonly property bool compact: density === "compact"
    readonly property real bodySize: Application.font.pointSize > 0
                                     ? Application.font.pointSize : 10
    readonly property color secondaryColor: palette.placeholderText
    readonly property color tertiaryColor: Qt.rgba(palette.windowText.r, palette.windowText.g,
                                                   palette.windowText.b, 0.25)
    readonly property color separatorColor: Qt.rgba(palette.windowText.r, palette.windowText.g,
                                                    palette.windowText.b, 0.15)
    readonly property var blocks: MarkdownBlocks.parse(text)

    width: parent ? parent.width : implicitWidth
    spacing: compact ? 8 : 10

    // One block's text with its inline Markdown styled; selectable, and links open in the
    // desktop's browser or mail program.
    component InlineText: TextEdit {
        property string source
        property real lineSpacing: 3

        objectName: "blockText"
        // The spacing follows every line, the last one too; only the space between lines counts.
        bottomPadding: -lineSpacing
        textFormat: TextEdit.RichText
        text: MarkdownBlocks.inlineText(source, lineSpacing)
        wrapMode: TextEdit.Wrap
        readOnly: true
        selectByMouse: true
        color: palette.windowText
        selectionColor: palette.highlight
        selectedTextColor: palette.highlightedText
        onLinkActivated: link => {
            if (MarkdownBlocks.isOpenableLink(link))
                Qt.openUrlExternally(link)
        }

        HoverHandler {
            cursorShape: parent.hoveredLink.length > 0 ? Qt.PointingHandCursor : Qt.IBeamCursor
        }
    }

    Repeater {
        model: root.blocks

        // The loaded block reads `block` from its loader. Each block takes the column's width as
        // it is made, so its text is laid out once, at that width; a loader given a width would
        // set it only afterwards, and would ask a wrapped text for its unwrapped width too.
        delegate: Loader {
            required property var modelData
            readonly property var block: modelData

            sourceComponent: {
                switch (block.kind) {
                case "heading": return headingBlock
                case "paragraph": return paragraphBlock
                case "list": return listBlock
                case "quote": return quoteBlock
                case "code": return codeBlock
                case "table": return tableBlock
                default: return ruleBlock
                }
            }
        }
    }

    Component {
        id: headingBlock

        Item {
            readonly property real gap: block.level <= 2 ? 6 : 2
            // Regular: level 1 in title 2, level 2 in title 3; compact: level 1 in title 3.
            readonly property int style: root.compact ? (block.level === 1 ? 3 : 0)
                                                      : (block.level <= 2 ? block.level + 1 : 0)

            objectName: "headingBlock"
            width: root.width
            implicitHeight: gap + headingText.height

            InlineText {
                id: headingText
                y: parent.gap
                width: parent.width
                source: block.text
                lineSpacing: 0
                // 2 is the title 2 style, 3 title 3, 0 the headline style.
                font.pointSize: root.bodySize + (parent.style === 2 ? 5 : parent.style === 3 ? 3 : 0)
                font.weight: Font.DemiBold
            }
        }
    }

    Component {
        id: paragraphBlock

        InlineText {
            width: root.width
            source: block.text
            font.pointSize: root.bodySize
        }
    }

    Component {
        id: listBlock

        Column {
            id: list

            readonly property real markerWidth: {
                let widest = 14
                for (const item of block.items)
                    widest = Math.max(widest, markerMetrics.advanceWidth(item.marker))
                return Math.ceil(widest)
            }

            objectName: "listBlock"
            width: root.width
            spacing: 5

            FontMetrics {
                id: markerMetrics
                font.pointSize: root.bodySize
            }

            Repeater {
                model: block.items

                Item {
                    required property var modelData

                    x: modelData.depth * 18
                    width: list.width - x
                    implicitHeight: Math.max(itemText.height, marker.height)

                    Text {
                        id: marker
                        objectName: "listMarker"
                        width: list.markerWidth
                        anchors.baseline: itemText.baseline
                        horizontalAlignment: Text.AlignRight
                        text: modelData.marker
                        color: root.secondaryColor
                        font.pointSize: root.bodySize
                    }

                    InlineText {
                        id: itemText
                        x: list.markerWidth + 8
                        width: parent.width - x
                        source: modelData.text
                        font.pointSize: root.bodySize
                    }
                }
            }
        }
    }

    Component {
        id: quoteBlock

        Item {
            objectName: "quoteBlock"
            width: root.width
            implicitHeight: quoteText.height

            Rectangle {
                width: 3
                height: parent.height
                radius: 1.5
                color: root.tertiaryColor
            }

            InlineText {
                id: quoteText
                x: 12
                width: parent.width - 12
                source: block.text
                color: root.secondaryColor
                font.pointSize: root.bodySize
            }
        }
    }

    Component {
        id: codeBlock

        CodeBlock {
            objectName: "codeBlock"
            width: root.width
            language: block.language
            code: block.code
        }
    }

    Component {
        id: tableBlock

        Rectangle {
            id: table

            readonly property int columns: Math.max(1, ...block.rows.map(row => row.length))
            // The grid's cells row by row, short rows padded, and a divider after the first row.
            readonly property var cells: {
                const cells = []
                block.rows.forEach((row, index) => {
                    for (let column = 0; column < columns; ++column)
                        cells.push({ text: column < row.length ? row[column] : "", header: index === 0 })
                    if (index === 0 && block.rows.length >= 2)
                        cells.push({ divider: true })
                })
                return cells
            }

            objectName: "tableBlock"
            width: root.width
            implicitWidth: grid.implicitWidth + 20
            implicitHeight: grid.implicitHeight + 20
            radius: 8
            color: Qt.rgba(palette.windowText.r, palette.windowText.g, palette.windowText.b, 0.05)

            Flickable {
                anchors.fill: parent
                contentWidth: grid.implicitWidth + 20
                contentHeight: height
                flickableDirection: Flickable.HorizontalFlick
                boundsBehavior: Flickable.StopAtBounds
                clip: true
                ScrollIndicator.horizontal: ScrollIndicator { active: true }

                GridLayout {
                    id: grid
                    x: 10
                    y: 10
                    columns: table.columns
                    columnSpacing: 16
                    rowSpacing: 6

                    Repeater {
                        model: table.cells

                        Item {
                            required property var modelData
                            readonly property bool divider: modelData.divider === true

                            objectName: divider ? "tableDivider" : "tableCell"
                            Layout.columnSpan: divider ? table.columns : 1
                            Layout.fillWidth: divider
                            Layout.alignment: Qt.AlignLeft | Qt.AlignTop
                            implicitWidth: divider ? 0 : cellText.width
                            implicitHeight: divider ? 1 : cellText.height

                            Rectangle {
                                visible: parent.divider
                                anchors.fill: parent
                                color: root.separatorColor
                            }

                            InlineText {
                                id: cellText
                                visible: !parent.divider
                                width: Math.min(implicitWidth, 320)
                                source: parent.divider ? "" : modelData.text
                                lineSpacing: 0
                                font.pointSize: root.bodySize
                                font.weight: modelData.header ? Font.DemiBold : Font.Normal
                            }
                        }
                    }
                }
            }
        }
    }

    Component {
        id: ruleBlock

        Item {
            objectName: "ruleBlock"
            width: root.width
            implicitHeight: 9

            Rectangle {
                y: 4
                width: parent.width
                height: 1
                color: root.separatorColor
            }
        }
    }
}
