import QtQuick
import QtQuick.Controls
import Quillmoor

// One entry of the source-and-model menu: a section title, a hint line, a divider or an action
// with its symbol.
MenuItem {
    id: item
    property var entry: ({ kind: "hint", text: "", icon: "", id: "", checked: false, actionable: false })
    readonly property bool isDivider: entry.kind === "divider"
    readonly property bool isSection: entry.kind === "section"

    enabled: entry.actionable
    height: isDivider ? 9 : implicitHeight
    implicitWidth: implicitContentWidth + leftPadding + rightPadding

    contentItem: Item {
        // A model name of hundreds of characters is cut in the middle, never wider than this.
        implicitWidth: Math.min(label.implicitWidth, 480) + 24
        implicitHeight: item.isDivider ? 1 : label.implicitHeight
        Rectangle {
            visible: item.isDivider
            anchors.verticalCenter: parent.verticalCenter
            width: parent.width
            height: 1
            color: Theme.divider
        }
        Icon {
            id: symbol
            visible: !item.isDivider && item.entry.icon.length > 0
            anchors.verticalCenter: parent.verticalCenter
            symbol: item.entry.icon
            size: 12
            color: item.entry.actionable ? Theme.primaryText : Theme.secondaryText
        }
        Text {
            id: label
            visible: !item.isDivider
            anchors.verticalCenter: parent.verticalCenter
            x: 20
            width: parent.width - 24
            text: item.entry.text
            textFormat: Text.PlainText
            elide: Text.ElideMiddle
            color: item.entry.actionable ? Theme.primaryText : Theme.secondaryText
            font.pixelSize: item.isSection ? 11 : 13
            font.bold: item.isSection
        }
    }
    background: Rectangle {
        color: item.highlighted && item.entry.actionable ? Theme.accent : "transparent"
        radius: 4
    }
}
