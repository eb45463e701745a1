import QtQuick
import QtQuick.Layouts
import Quillmoor

// Shown while no project is open: a prompt and the button that opens the folder chooser.
Item {
    ColumnLayout {
        anchors.centerIn: parent
        spacing: 12
        Icon {
            Layout.alignment: Qt.AlignHCenter
            symbol: "folder.badge.plus"
            color: Theme.accent
            size: 22
        }
        Text {
            Layout.alignment: Qt.AlignHCenter
            text: "Open a project folder"
            textFormat: Text.PlainText
            color: Theme.secondaryText
            font.pixelSize: 11
        }
        PaneButton {
            objectName: "openProjectButton"
            Layout.alignment: Qt.AlignHCenter
            text: "Open…"
            prominent: true
            onClicked: AppState.openProjectFolder()
        }
    }
}
