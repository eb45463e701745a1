import QtQuick
import QtQuick.Layouts
import Quillmoor

// Shown in place of the tree while the open project folder is gone or cannot be listed.
Item {
    id: root
    property string title
    property string hint
    property string path

    ColumnLayout {
        anchors.centerIn: parent
        width: parent.width - 24
        spacing: 8
        Icon {
            Layout.alignment: Qt.AlignHCenter
            symbol: "exclamationmark.triangle.fill"
            color: Theme.standardOrange
            size: 20
        }
        Text {
            objectName: "folderProblemTitle"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: root.title
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: Theme.primaryText
            font.pixelSize: 12
            font.weight: Font.DemiBold
        }
        Text {
            objectName: "folderProblemPath"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: root.path
            textFormat: Text.PlainText
            wrapMode: Text.WrapAnywhere
            maximumLineCount: 3
            elide: Text.ElideMiddle
            color: Theme.secondaryText
            font.pixelSize: 10
        }
        Text {
            objectName: "folderProblemHint"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: root.hint
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: Theme.secondaryText
            font.pixelSize: 11
        }
        PaneButton {
            objectName: "reopenProjectButton"
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 4
            text: "Open…"
            prominent: true
            onClicked: AppState.openProjectFolder()
        }
    }
}
