import QtQuick
import Quillmoor

// The reply as it streams: "Thinking…" while reasoning arrives, then the visible text.
Column {
    id: bubble
    property var streaming
    spacing: 4

    AgentText {
        visible: bubble.streaming.thinking
        text: "Thinking…"
        color: Theme.secondaryText
        font.pixelSize: 11
    }
    // Settled blocks stay laid out; only the growing tail is laid out again as text arrives.
    Repeater {
        model: bubble.streaming.blocks
        AgentSelectableText {
            required property string block
            width: bubble.width
            text: block
        }
    }
    AgentSelectableText {
        objectName: "streamingText"
        visible: bubble.streaming.tail.length > 0
        width: bubble.width
        text: bubble.streaming.tail
    }
}
