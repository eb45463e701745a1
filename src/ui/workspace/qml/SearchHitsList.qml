import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quillmoor

// The hits of the file search, each its name and, for a line hit, the line.
ListView {
    id: list
    signal picked(url url)

    objectName: "searchHitsList"
    clip: true
    boundsBehavior: Flickable.StopAtBounds
    ScrollBar.vertical: ScrollBar {}

    // The keyboard: Tab reaches the hits, Up and Down move, Return, Enter and Space open one.
    activeFocusOnTab: true
    keyNavigationEnabled: true
    onActiveFocusChanged: if (activeFocus && currentIndex < 0 && count > 0) currentIndex = 0
    Keys.onPressed: event => {
        if (!currentItem || (event.key !== Qt.Key_Return && event.key !== Qt.Key_Enter && event.key !== Qt.Key_Space))
            return
        list.picked(currentItem.url)
        event.accepted = true
    }

    delegate: Item {
        id: hit
        required property string name
        required property url url
        required property string detail

        width: ListView.view.width
        height: hitColumn.implicitHeight + 11

        ColumnLayout {
            id: hitColumn
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.leftMargin: 10
            anchors.rightMargin: 10
            anchors.top: parent.top
            anchors.topMargin: 5
            spacing: 2
            Text {
                objectName: "hitName"
                Layout.fillWidth: true
                text: hit.name
                textFormat: Text.PlainText
                color: Theme.primaryText
                font.pixelSize: 11
                elide: Text.ElideRight
            }
            Text {
                Layout.fillWidth: true
                visible: hit.detail.length > 0
                text: hit.detail
                textFormat: Text.PlainText
                color: Theme.secondaryText
                font.pixelSize: 10
                elide: Text.ElideRight
                maximumLineCount: 1
            }
        }
        KeyboardRowMark {
            anchors.fill: parent
            visible: hit.ListView.isCurrentItem && list.activeFocus
        }
        PaneDivider {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
        }
        TapHandler {
            onTapped: list.picked(hit.url)
        }
    }
}
