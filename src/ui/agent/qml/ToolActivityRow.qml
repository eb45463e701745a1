import QtQuick
import Quillmoor
import QtQuick.Layouts

// One tool call of an assistant turn: its outcome mark, its name and its path. In a narrow panel
// only the path's line is cut; the note of further lines stays whole.
Rectangle {
    id: row
    property var call // {callId, name, path, moreLines, status, symbol, color}
    radius: 6
    color: Theme.panelBackground
    implicitWidth: layout.implicitWidth + 16
    implicitHeight: layout.implicitHeight + 8

    RowLayout {
        id: layout
        anchors.fill: parent
        anchors.leftMargin: 8
        anchors.rightMargin: 8
        anchors.topMargin: 4
        anchors.bottomMargin: 4
        spacing: 6

        AgentSpinner {
            objectName: "toolSpinner"
            visible: row.call.symbol.length === 0
            color: row.call.color
            showTrack: false
            size: 11
        }
        Icon {
            objectName: "toolMark"
            visible: row.call.symbol.length > 0
            symbol: row.call.symbol
            color: row.call.color
            size: 11
        }
        AgentText {
            objectName: "toolName"
            text: row.call.name
            font.pixelSize: 11
            font.weight: Font.Medium
            // A model can send a name of any length: it never pushes the row past the panel.
            elide: Text.ElideMiddle
            maximumLineCount: 1
            Layout.maximumWidth: 240
        }
        AgentText {
            objectName: "toolPath"
            visible: row.call.path.length > 0
            text: row.call.path
            color: Theme.secondaryText
            font.pixelSize: 11
            elide: Text.ElideMiddle
            maximumLineCount: 1
            Layout.fillWidth: true
        }
        AgentText {
            objectName: "toolMoreLines"
            visible: row.call.moreLines.length > 0
            text: row.call.moreLines
            color: Theme.secondaryText
            font.pixelSize: 11
            maximumLineCount: 1
        }
    }
}
