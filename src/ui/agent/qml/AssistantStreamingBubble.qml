import QtQuick
import Quillmoor

// The reply as it streams: "Thinking…" while reasoning arrives, then the visible text. Settled
// blocks are drawn like a finished reply's, made only near the visible part of `viewport`; only
// the growing tail is laid out again as text arrives.
Column {
    id: bubble
    property var streaming
    property Flickable viewport: null
    property var selection: null
    spacing: 4

    AgentText {
        visible: bubble.streaming.thinking
        text: "Thinking…"
        color: Theme.secondaryText
        font.pixelSize: 11
    }
    // The blocks run on into the tail without a gap, as in a finished reply.
    Column {
        visible: settled.count > 0 || bubble.streaming.tail.length > 0
        width: bubble.width
        AssistantTextBlocks {
            id: settled
            objectName: "streamingBlocks"
            width: bubble.width
            texts: bubble.streaming.blocks
            textName: "streamingBlock"
            viewport: bubble.viewport
            makeAtOnce: true
            selection: bubble.selection
            selectionKey: "streaming:"
        }
        AgentSelectableText {
            id: tail
            objectName: "streamingText"
            visible: bubble.streaming.tail.length > 0
            width: bubble.width
            text: bubble.streaming.tail
        }
    }
}
