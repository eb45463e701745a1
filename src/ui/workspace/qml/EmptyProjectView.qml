import Quillmoor
import QtQuick
import QtQuick.Layouts

// Shown while no project is open: a prompt and the button that opens the folder chooser.
Item {
    ColumnLayout {
        anchors.centerIn: parent
        spacing: 12
        Icon {
            Layout.alignment: Qt.AlignHCenter
            name: "folder.badge.plus"
            color: Palette.accent
            size: 22
        }
        Text {
            Layout.alignment: Qt.AlignHCenter
            text: "Open a project folder"
            textFormat: Text.PlainText
            color: Palette.secondaryText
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
