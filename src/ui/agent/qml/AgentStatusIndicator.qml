import QtQuick
import QtQuick.Controls

// The header's status mark: a filled circle, an outlined circle or a spinning ring, named by its
// tooltip.
Item {
    id: indicator
    property var panel
    property int size: 18
    width: size
    height: size

    Rectangle {
        anchors.fill: parent
        radius: width / 2
        visible: indicator.panel.statusMark === "filledCircle"
        color: indicator.panel.statusColor
    }
    Rectangle {
        anchors.fill: parent
        radius: width / 2
        visible: indicator.panel.statusMark === "outlinedCircle"
        color: "transparent"
        border.width: 2
        border.color: indicator.panel.statusColor
    }
    Loader {
        // A new ring each time the status turns to streaming, so it starts from the top.
        active: indicator.panel.statusMark === "spinningRing"
        sourceComponent: AgentSpinner {
            color: indicator.panel.statusColor
            size: indicator.size
        }
    }
    HoverHandler { id: hover }
    ToolTip.visible: hover.hovered
    ToolTip.text: indicator.panel.statusTooltip
    ToolTip.delay: 500
}
