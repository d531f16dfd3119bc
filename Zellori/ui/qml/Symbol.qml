// A named symbol of the views, drawn from the icon table in one colour.
import QtQuick

Image {
    // The symbol's name as the views use it, such as "doc.on.doc".
    property string symbol
    property real size: 16
    // The colour it is drawn in; transparent leaves it in the colours of its file.
    property color color: palette.windowText

    // The colour in the address without its "#", which would start the address's fragment.
    source: symbol.length > 0 ? "image://symbol/" + symbol + "/" + String(color).slice(1) : ""
    sourceSize.width: size
    sourceSize.height: size
    width: size
    height: size
    // Shrunk to fit a smaller place, but never drawn larger than its size: a control that makes
    // it its content gives it room around it.
    fillMode: width < size || height < size ? Image.PreserveAspectFit : Image.Pad
}
