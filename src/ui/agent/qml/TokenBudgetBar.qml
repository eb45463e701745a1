import QtQuick
import Quillmoor
import QtQuick.Layouts

// How much of the context budget is used: a thin gauge and "used/limit".
Item {
    id: bar
    property var budget
    implicitHeight: row.implicitHeight + 10

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: 10
        anchors.rightMargin: 10
        anchors.topMargin: 5
        anchors.bottomMargin: 5
        spacing: 6

        Rectangle {
            id: track
            Layout.fillWidth: true
            height: 4
            radius: 2
            color: Theme.divider
            Rectangle {
                objectName: "tokenGauge"
                width: track.width * bar.budget.fraction
                height: 4
                radius: 2
                color: bar.budget.barColor
            }
        }
        AgentText {
            objectName: "tokenCounter"
            text: bar.budget.counterText
            color: bar.budget.counterColor
            font.pixelSize: 9
            font.family: "monospace"
        }
    }
}
