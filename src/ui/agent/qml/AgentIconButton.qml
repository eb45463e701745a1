import QtQuick
import QtQuick.Controls

// A plain button showing one icon, named by its tooltip.
ToolButton {
    id: button
    property string iconName
    property color iconColor
    property int iconSize: 12
    property string tooltip
    // Off while the button's own menu is open, so the tooltip does not lie over it.
    property bool tooltipShown: true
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
    FocusRing {}
    ToolTip.visible: hovered && tooltipShown && tooltip.length > 0
    ToolTip.text: tooltip
    ToolTip.delay: 500
}
