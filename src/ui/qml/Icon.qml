import QtQuick
import QtQuick.Controls.impl

// A symbol by its name (an SVG under qrc:/icons), drawn in one palette colour.
Item {
    property string name
    property real size: 14
    property alias color: image.color

    implicitWidth: size
    implicitHeight: size

    IconImage {
        id: image
        anchors.fill: parent
        source: parent.name.length > 0 ? "qrc:/icons/" + parent.name + ".svg" : ""
        sourceSize.width: parent.size
        sourceSize.height: parent.size
    }
}
