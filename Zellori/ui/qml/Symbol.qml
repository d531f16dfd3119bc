// A named symbol of the views, drawn from the icon table in one colour.
import QtQuick
import QtQuick.Controls.impl

IconImage {
    // The symbol's name as the views use it, such as "doc.on.doc".
    property string symbol
    property real size: 16

    source: symbol.length > 0 ? "qrc:/symbols/" + symbol + ".svg" : ""
    sourceSize: Qt.size(size, size)
    width: size
    height: size
    fillMode: Image.PreserveAspectFit
    color: palette.windowText
}
