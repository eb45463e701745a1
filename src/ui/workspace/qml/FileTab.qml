import QtQuick
import Quillmoor

// One tab: an orange dot for a pending change, the file name and a close button.
Rectangle {
    id: tab
    property string tabId
    property string name
    property bool isDiff: false
    property bool isActive: false
    signal selected()
    signal closed()

    objectName: "fileTab:" + name
    implicitWidth: tabRow.implicitWidth + 20
    color: isActive ? Theme.panelBackground : "transparent"

    MouseArea {
        anchors.fill: parent
        onClicked: tab.selected()
    }

    // The keyboard: Tab reaches the tab; Return, Enter and Space show it, Delete closes it.
    activeFocusOnTab: true
    Keys.onPressed: event => {
        if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter || event.key === Qt.Key_Space)
            tab.selected()
        else if (event.key === Qt.Key_Delete)
            tab.closed()
        else
            return
        event.accepted = true
    }
    FocusRing {
        shown: tab.activeFocus
        anchors.margins: 1
    }

    Row {
        id: tabRow
        x: 10
        anchors.verticalCenter: parent.verticalCenter
        spacing: 5
        Rectangle {
            visible: tab.isDiff
            anchors.verticalCenter: parent.verticalCenter
            width: 6
            height: 6
            radius: 3
            color: Theme.standardOrange
        }
        Text {
            objectName: "tabTitle"
            anchors.verticalCenter: parent.verticalCenter
            text: tab.name
            textFormat: Text.PlainText
            color: tab.isActive ? Theme.primaryText : Theme.secondaryText
            font.pixelSize: 11
        }
        Item {
            objectName: "closeTab:" + tab.name
            anchors.verticalCenter: parent.verticalCenter
            width: 14
            height: 14
            Icon {
                anchors.centerIn: parent
                symbol: "xmark"
                color: Theme.secondaryText
                size: 8
            }
            MouseArea {
                anchors.fill: parent
                onClicked: tab.closed()
            }
        }
    }
}
