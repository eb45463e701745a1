import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

ApplicationWindow {
    id: window
    width: 1280
    height: 820
    minimumWidth: 900
    minimumHeight: 600
    visible: true
    title: "Quillmoor"
    color: "#16161c"

    menuBar: MenuBar {
        Menu {
            title: qsTr("&File")
            Action {
                text: "New Session"
                shortcut: "Ctrl+N"
                onTriggered: shell.newSession()
            }
            Action {
                text: "Open Project…"
                shortcut: "Ctrl+O"
                onTriggered: shell.openProject()
            }
            MenuSeparator {}
            Action {
                text: "Settings…"
                shortcut: "Ctrl+,"
                onTriggered: shell.showSettings()
            }
            MenuSeparator {}
            Action {
                text: qsTr("Quit")
                shortcut: StandardKey.Quit
                onTriggered: Qt.quit()
            }
        }
    }

    // Start-up notices (for example a store that could not be opened) shown above the content.
    header: Rectangle {
        visible: shell.startupNotice.length > 0
        height: visible ? noticeText.implicitHeight + 16 : 0
        color: "#3a2a16"
        Text {
            id: noticeText
            anchors.fill: parent
            anchors.margins: 8
            text: shell.startupNotice
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: "#f5d9a8"
            font.pixelSize: 13
        }
    }
}
