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
    AgentSelectableText {
        objectName: "streamingText"
        visible: bubble.streaming.text.length > 0
        width: bubble.width
        text: bubble.streaming.text
    }
}
