import QtQuick
import Quillmoor
import QtQuick.Controls

// One assistant turn: the collapsible reasoning, the reply text and its tool rows.
Column {
    id: turn
    property string text
    property var textBlocks: []
    property string reasoning
    property bool expanded
    property var toolRows: []
    signal expandToggled()
    spacing: 6

    Item {
        objectName: "thinkingDisclosure"
        visible: turn.reasoning.length > 0
        width: disclosure.implicitWidth
        height: visible ? disclosure.implicitHeight : 0
        Row {
            id: disclosure
            spacing: 4
            Icon {
                anchors.verticalCenter: parent.verticalCenter
                symbol: "chevron.right"
                color: Theme.secondaryText
                size: 9
                rotation: turn.expanded ? 90 : 0
            }
            Icon {
                anchors.verticalCenter: parent.verticalCenter
                symbol: "brain"
                color: Theme.secondaryText
                size: 11
            }
            AgentText {
                text: "Thinking"
                color: Theme.secondaryText
                font.pixelSize: 11
            }
        }
        TapHandler { onTapped: turn.expandToggled() }
        HoverHandler { cursorShape: Qt.PointingHandCursor }
    }
    AgentSelectableText {
        objectName: "reasoningText"
        visible: turn.expanded && turn.reasoning.length > 0
        width: turn.width
        topPadding: 4
        text: visible ? turn.reasoning : ""
        color: Theme.secondaryText
        font.pixelSize: 11
    }
    // A long reply is laid out block by block; blocks after the first few are made in the
    // background, so a long reply never holds up a frame.
    Repeater {
        model: turn.text.length > 0 ? turn.textBlocks : []
        Loader {
            id: blockLoader
            required property string modelData
            required property int index
            width: turn.width
            asynchronous: index >= 2
            sourceComponent: AgentSelectableText {
                objectName: "assistantText"
                width: blockLoader.width
                text: blockLoader.modelData
            }
        }
    }
    Repeater {
        model: turn.toolRows
        ToolActivityRow {
            required property var modelData
            call: modelData
            width: Math.min(implicitWidth, turn.width)
        }
    }
}
