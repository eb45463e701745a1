import QtQuick
import Quillmoor

// Takes the agent panel's place while no session exists.
Rectangle {
    color: Theme.raisedSurface

    Column {
        anchors.centerIn: parent
        spacing: 12
        Icon {
            anchors.horizontalCenter: parent.horizontalCenter
            symbol: "sparkles"
            size: 34
            color: Theme.accent
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Open a project to begin"
            textFormat: Text.PlainText
            color: Theme.secondaryText
            font.pixelSize: 13
        }
    }
}
