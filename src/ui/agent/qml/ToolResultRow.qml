import QtQuick
import Quillmoor
import QtQuick.Layouts

// A tool's answer: its mark and the first 120 characters, on at most two lines.
Rectangle {
    id: row
    property string symbol
    property color markColor
    property string text
    radius: 6
    color: Theme.panelBackground
    implicitHeight: layout.implicitHeight + 8

    RowLayout {
        id: layout
        anchors.fill: parent
        anchors.leftMargin: 8
        anchors.rightMargin: 8
        anchors.topMargin: 4
        anchors.bottomMargin: 4
        spacing: 6
        Icon {
            objectName: "resultMark"
            symbol: row.symbol
            color: row.markColor
            size: 11
        }
        AgentText {
            objectName: "resultText"
            text: row.text
            color: Theme.secondaryText
            font.pixelSize: 11
            wrapMode: Text.Wrap
            maximumLineCount: 2
            elide: Text.ElideNone
            clip: true
            Layout.fillWidth: true
        }
    }
}
