import Quillmoor
import QtQuick

// The agent panel of the active session (placeholder until the agent panel lands).
Rectangle {
    property AgentSession session
    color: Palette.raisedSurface

    Text {
        anchors.centerIn: parent
        text: parent.session ? parent.session.modelDisplayName : ""
        textFormat: Text.PlainText
        color: Palette.secondaryText
        font.pixelSize: 13
    }
}
