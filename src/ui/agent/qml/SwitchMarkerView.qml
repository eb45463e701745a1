import QtQuick
import Quillmoor
import QtQuick.Layouts

// A notice in the transcript: a capsule label between two rules.
RowLayout {
    id: marker
    property string text
    spacing: 8

    Rectangle { Layout.fillWidth: true; height: 1; color: Theme.divider }
    Rectangle {
        Layout.maximumWidth: marker.width - 40
        implicitWidth: label.implicitWidth + 20
        implicitHeight: label.implicitHeight + 8
        radius: height / 2
        color: Theme.windowBackground
        border.width: 1
        border.color: Theme.divider
        Row {
            id: label
            anchors.centerIn: parent
            spacing: 5
            width: Math.min(implicitWidth, parent.width - 20)
            Icon {
                anchors.verticalCenter: parent.verticalCenter
                symbol: "arrow.left.arrow.right"
                color: Theme.secondaryText
                size: 9
            }
            AgentText {
                objectName: "noticeText"
                text: marker.text
                color: Theme.secondaryText
                font.pixelSize: 11
                font.weight: Font.Medium
                maximumLineCount: 1
                elide: Text.ElideRight
                width: Math.min(implicitWidth, parent.width - 14)
            }
        }
    }
    Rectangle { Layout.fillWidth: true; height: 1; color: Theme.divider }
}
