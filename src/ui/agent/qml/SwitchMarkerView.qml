import QtQuick
import Quillmoor
import QtQuick.Layouts

// A notice in the transcript: a capsule label between two rules. The label keeps its natural
// width while it fits; a longer one (a long model name in a narrow panel) is cut in the middle,
// keeps short rules on both sides, and shows the whole text as its tooltip.
RowLayout {
    id: marker
    property string text
    readonly property int shortestRule: 8
    spacing: 8

    Rectangle { Layout.fillWidth: true; Layout.minimumWidth: marker.shortestRule; height: 1; color: Theme.divider }
    Rectangle {
        id: capsule
        objectName: "noticeCapsule"
        Layout.preferredWidth: Math.min(label.implicitWidth + 20,
                                        Math.max(0, marker.width - 2 * (marker.shortestRule + marker.spacing)))
        implicitHeight: label.implicitHeight + 8
        radius: height / 2
        color: Theme.windowBackground
        border.width: 1
        border.color: Theme.divider
        RowLayout {
            id: label
            anchors.fill: parent
            anchors.leftMargin: 10
            anchors.rightMargin: 10
            spacing: 5
            Icon {
                symbol: "arrow.left.arrow.right"
                color: Theme.secondaryText
                size: 9
            }
            AgentText {
                id: noticeText
                objectName: "noticeText"
                Layout.fillWidth: true
                text: marker.text
                color: Theme.secondaryText
                font.pixelSize: 11
                font.weight: Font.Medium
                maximumLineCount: 1
                elide: Text.ElideMiddle
            }
        }
        HoverHandler { id: hover }
        AgentPlainToolTip {
            visible: hover.hovered && noticeText.truncated
            text: marker.text
        }
    }
    Rectangle { Layout.fillWidth: true; Layout.minimumWidth: marker.shortestRule; height: 1; color: Theme.divider }
}
