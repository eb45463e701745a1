import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quillmoor

// A file, read-only: its text in a monospaced font, or for HTML and SVG files also the
// rendered page, chosen with the Code/Preview switch.
ColumnLayout {
    id: editor
    property alias url: file.url

    spacing: 0

    CodeViewModel {
        id: file
        objectName: "codeViewModel"
        fileWriteCount: AppState.fileWriteCount
    }

    Rectangle {
        Layout.fillWidth: true
        visible: file.previewable
        implicitHeight: modeSwitch.implicitHeight + 12
        color: Theme.raisedSurface
        ModeSwitch {
            id: modeSwitch
            objectName: "modeSwitch"
            x: 12
            anchors.verticalCenter: parent.verticalCenter
            width: 180
            mode: file.mode
            onModeChosen: mode => file.mode = mode
        }
    }
    PaneDivider {
        visible: file.previewable
    }

    // Only the start of a very large file is shown.
    Rectangle {
        Layout.fillWidth: true
        visible: file.notice.length > 0
        implicitHeight: noticeText.implicitHeight + 10
        color: Theme.raisedSurface
        Text {
            id: noticeText
            anchors.fill: parent
            anchors.margins: 5
            anchors.leftMargin: 12
            text: file.notice
            textFormat: Text.PlainText
            color: Theme.standardOrange
            font.pixelSize: 11
            elide: Text.ElideRight
        }
    }

    Loader {
        Layout.fillWidth: true
        Layout.fillHeight: true
        sourceComponent: file.previewable && file.mode === CodeViewModel.Preview ? preview : codeText
    }

    Component {
        id: preview
        WebPreview {
            fileUrl: file.url
            reloadToken: AppState.fileWriteCount
        }
    }

    Component {
        id: codeText
        CodeText {
            blocks: file.blocks
        }
    }
}
