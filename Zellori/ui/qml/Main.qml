import QtQuick
import QtQuick.Controls

ApplicationWindow {
    width: 1280
    height: 820
    visible: true
    title: "Zellori"
    Symbol { symbol: "sparkle"; size: 40; color: "orange" }
}
