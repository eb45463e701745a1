import QtQuick
import Quillmoor

// Takes the agent panel's place while no session exists.
Rectangle {
    color: Palette.raisedSurface

    Column {
        anchors.centerIn: parent
        spacing: 12
        Icon {
            anchors.horizontalCenter: parent.horizontalCenter
            name: "sparkles"
            size: 34
            color: Palette.accent
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Open a project to begin"
            textFormat: Text.PlainText
            color: Palette.secondaryText
            font.pixelSize: 13
        }
    }
}
