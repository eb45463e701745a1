import QtQuick
import Quillmoor

// The agent panel of the active session (placeholder until the agent panel lands).
Rectangle {
    property AgentSession session
    color: Theme.raisedSurface

    Text {
        anchors.centerIn: parent
        text: parent.session ? parent.session.modelDisplayName : ""
        textFormat: Text.PlainText
        color: Theme.secondaryText
        font.pixelSize: 13
    }
}
