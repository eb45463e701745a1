import QtQuick
import QtQuick.Controls.impl

// A symbol by its name (an SVG under qrc:/icons), drawn in one palette colour.
Item {
    id: icon
    property string name
    property real size: 14
    property color color

    implicitWidth: size
    implicitHeight: size
    width: size
    height: size

    IconImage {
        anchors.fill: parent
        source: icon.name.length > 0 ? "qrc:/icons/" + icon.name + ".svg" : ""
        sourceSize.width: icon.size
        sourceSize.height: icon.size
        color: icon.color
    }
}
