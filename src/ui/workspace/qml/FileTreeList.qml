import QtQuick
import QtQuick.Controls
import Quillmoor

// The project tree, every entry one row of a flat list; folders open and close by their arrow.
// Rows keep their indents however deep they are: when the deepest shown row has too little of the
// sidebar's width left for its name, the tree scrolls sideways.
ListView {
    id: list
    signal picked(url url)
    signal toggled(int row)

    objectName: "fileTreeList"
    clip: true
    topMargin: 4
    boundsBehavior: Flickable.StopAtBounds
    flickableDirection: Flickable.AutoFlickIfNeeded
    contentWidth: model ? model.contentWidthFor(model.widestIndent, width) : width
    ScrollBar.vertical: ScrollBar {}
    ScrollBar.horizontal: ScrollBar {
        objectName: "treeHorizontalBar"
    }

    // The keyboard: Tab reaches the tree, Up and Down move, Return, Enter and Space open a file or
    // open and close a folder, Right and Left open and close a folder.
    activeFocusOnTab: true
    keyNavigationEnabled: true
    onActiveFocusChanged: if (activeFocus && currentIndex < 0 && count > 0) currentIndex = 0
    Keys.onPressed: event => {
        const row = currentItem
        if (!row)
            return
        const opens = event.key === Qt.Key_Return || event.key === Qt.Key_Enter || event.key === Qt.Key_Space
        if (opens && !row.isDirectory)
            list.picked(row.url)
        else if (row.isDirectory && (opens || (event.key === Qt.Key_Right && !row.expanded)
                                     || (event.key === Qt.Key_Left && row.expanded)))
            list.toggled(currentIndex)
        else if (!opens && event.key !== Qt.Key_Right && event.key !== Qt.Key_Left)
            return
        event.accepted = true
    }

    delegate: Item {
        id: row
        required property int index
        required property string name
        required property url url
        required property bool isDirectory
        required property int indent
        required property int groupIndent
        required property string symbol
        required property string gitStatus
        required property bool expanded
        required property bool selected

        width: ListView.view.contentWidth
        height: label.implicitHeight + (isDirectory ? 6 : 8)

        // A file's highlight spans its row inside the groups around it.
        Rectangle {
            visible: !row.isDirectory
            x: row.groupIndent
            y: 1
            width: row.width - row.groupIndent
            height: row.height - 2
            radius: 5
            color: row.selected ? Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.28) : "transparent"
        }

        KeyboardRowMark {
            x: row.groupIndent
            width: row.width - row.groupIndent
            height: row.height
            visible: row.ListView.isCurrentItem && list.activeFocus
        }

        Row {
            id: label
            x: row.indent
            anchors.verticalCenter: parent.verticalCenter
            width: row.width - x - 8
            spacing: 5

            Icon {
                visible: row.isDirectory
                anchors.verticalCenter: parent.verticalCenter
                symbol: "chevron.right"
                color: Theme.secondaryText
                size: 9
                rotation: row.expanded ? 90 : 0
                TapHandler {
                    onTapped: list.toggled(row.index)
                }
            }
            Icon {
                anchors.verticalCenter: parent.verticalCenter
                symbol: row.symbol
                color: row.isDirectory ? Theme.accent : Theme.secondaryText
                size: 11
            }
            Text {
                objectName: "treeRowName"
                readonly property real badgeRoom: badge.visible ? badge.width + 5 : 0
                anchors.verticalCenter: parent.verticalCenter
                // Ends at the row's end, or at the visible right edge while the tree is scrolled
                // sideways, so a cut name always shows its ellipsis.
                width: Math.max(0, Math.min(label.width - x, list.contentX + list.width - 8 - row.indent - x) - badgeRoom)
                text: row.name
                textFormat: Text.PlainText
                color: Theme.primaryText
                font.pixelSize: 11
                elide: Text.ElideRight
                maximumLineCount: 1
            }
            GitStatusBadge {
                id: badge
                anchors.verticalCenter: parent.verticalCenter
                status: row.gitStatus
                visible: row.gitStatus.length > 0
            }
        }

        TapHandler {
            enabled: !row.isDirectory
            onTapped: list.picked(row.url)
        }
    }
}
