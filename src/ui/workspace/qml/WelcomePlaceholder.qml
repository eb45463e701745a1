import Quillmoor
import QtQuick
import QtQuick.Layouts

// Shown when no tab is active.
Rectangle {
    color: Palette.panelBackground
    ColumnLayout {
        anchors.centerIn: parent
        spacing: 10
        Icon {
            Layout.alignment: Qt.AlignHCenter
            name: "chevron.left.forwardslash.chevron.right"
            color: Palette.divider
            size: 30
        }
        Text {
            Layout.alignment: Qt.AlignHCenter
            text: "Open a file or ask the agent to start"
            textFormat: Text.PlainText
            color: Palette.secondaryText
            font.pixelSize: 11
        }
    }
}
