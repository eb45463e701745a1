import QtQuick
import QtQuick.Controls.impl

// A symbol by its name (an SVG under qrc:/icons), drawn in one palette colour.
IconImage {
    property string symbol
    property real size: 14
    source: symbol.length > 0 ? "qrc:/icons/" + symbol + ".svg" : ""
    sourceSize.width: size
    sourceSize.height: size
    width: size
    height: size
}
