import QtQuick
import Quillmoor
import QtQuick.Controls

// One assistant turn: the collapsible reasoning, the reply text and its tool rows.
Column {
    id: turn
    property string text
    property var textBlocks: []
    property string reasoning
    property var reasoningBlocks: []
    property bool expanded
    property var toolRows: []
    // The view the turn scrolls in (long texts make only the blocks near its visible part).
    property Flickable viewport: null
    // The transcript's selection, kept under the message's id.
    property var selection: null
    property string messageId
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
    // Long reasoning is laid out block by block like the reply, and only while expanded.
    AssistantTextBlocks {
        visible: turn.expanded && turn.reasoning.length > 0
        width: turn.width
        topPadding: 4
        texts: turn.expanded ? turn.reasoningBlocks : []
        textName: "reasoningText"
        viewport: turn.viewport
        selection: turn.selection
        selectionKey: turn.messageId + ":reasoning:"
        textColor: Theme.secondaryText
        pixelSize: 11
    }
    AssistantTextBlocks {
        visible: turn.text.length > 0
        width: turn.width
        texts: turn.text.length > 0 ? turn.textBlocks : []
        textName: "assistantText"
        viewport: turn.viewport
        selection: turn.selection
        selectionKey: turn.messageId + ":text:"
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
