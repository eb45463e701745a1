import QtQuick
import Quillmoor

// Shown over the transcript while a resumed conversation loads: what happens and how far.
Column {
    id: loading
    property var transcript
    spacing: 8

    AgentText {
        objectName: "loadingText"
        anchors.horizontalCenter: parent.horizontalCenter
        text: loading.transcript.loadingText
        color: Theme.secondaryText
    }
    Rectangle {
        width: loading.width
        height: 3
        radius: 1.5
        color: Theme.panelBackground
        Rectangle {
            width: parent.width * loading.transcript.loadProgress
            height: 3
            radius: 1.5
            color: Theme.accent
        }
    }
}
