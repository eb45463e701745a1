import QtQuick
import QtQuick.Controls

// A plain button showing one icon, named by its tooltip.
ToolButton {
    id: button
    property string iconName
    property color iconColor
    property int iconSize: 12
    property string tooltip
    implicitWidth: iconSize + 12
    implicitHeight: iconSize + 12
    padding: 0
    flat: true
    Accessible.name: tooltip
    contentItem: Item {
        Icon {
            anchors.centerIn: parent
            symbol: button.iconName
            color: button.iconColor
            size: button.iconSize
            opacity: button.enabled ? 1.0 : 0.6
        }
    }
    background: Item {}
    ToolTip.visible: hovered && tooltip.length > 0
    ToolTip.text: tooltip
    ToolTip.delay: 500
}
