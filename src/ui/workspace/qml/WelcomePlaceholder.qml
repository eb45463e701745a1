import QtQuick
import QtQuick.Layouts
import Quillmoor

// Shown when no tab is active.
Rectangle {
    color: Theme.panelBackground
    ColumnLayout {
        anchors.centerIn: parent
        spacing: 10
        Icon {
            Layout.alignment: Qt.AlignHCenter
            symbol: "chevron.left.forwardslash.chevron.right"
            color: Theme.divider
            size: 30
        }
        Text {
            Layout.alignment: Qt.AlignHCenter
            text: "Open a file or ask the agent to start"
            textFormat: Text.PlainText
            color: Theme.secondaryText
            font.pixelSize: 11
        }
    }
}
