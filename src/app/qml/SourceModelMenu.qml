import QtQuick
import QtQuick.Controls
import Quillmoor

// The toolbar's source-and-model menu: a capsule with the backend dot, the title and a chevron.
// Its entries and their actions come from SourceMenuModel.
Button {
    id: button
    signal settingsRequested()

    SourceMenuModel {
        id: menuModel
        appState: AppState
        onSettingsRequested: button.settingsRequested()
    }

    leftPadding: 9
    rightPadding: 9
    topPadding: 4
    bottomPadding: 4
    hoverEnabled: true
    onClicked: menu.visible ? menu.close() : menu.popup(button, 0, button.height + 2)

    background: Rectangle {
        radius: height / 2
        color: Theme.raisedSurface
        border.color: button.hovered ? Theme.divider : "transparent"
    }
    contentItem: Row {
        spacing: 5
        Rectangle {
            anchors.verticalCenter: parent.verticalCenter
            width: 7
            height: 7
            radius: 3.5
            color: menuModel.dotColor
        }
        Text {
            id: title
            objectName: "sourceMenuTitle"
            anchors.verticalCenter: parent.verticalCenter
            // A very long model name is cut in the middle; the tooltip shows all of it.
            width: Math.min(implicitWidth, 320)
            text: menuModel.title
            textFormat: Text.PlainText
            elide: Text.ElideMiddle
            color: Theme.primaryText
            font.pixelSize: 11
        }
        Icon {
            anchors.verticalCenter: parent.verticalCenter
            symbol: "chevron.up.chevron.down"
            size: 9
            color: Theme.secondaryText
        }
    }

    AgentPlainToolTip {
        visible: button.hovered && title.truncated && !menu.visible
        text: menuModel.title
    }

    Menu {
        id: menu
        objectName: "sourceModelMenuPopup"
        // As wide as the widest entry (cut at 480 like the entries), measured once from its text
        // rather than from items: the list makes items only for the entries in sight.
        width: Math.max(220, Math.min(widest.advanceWidth, 480) + 24 + 2 * 12) + leftPadding + rightPadding
        padding: 4
        background: Rectangle {
            color: Theme.raisedSurface
            border.color: Theme.divider
            radius: 6
        }
        onOpened: entryList.currentIndex = -1

        TextMetrics {
            id: widest
            font.pixelSize: 13
            text: menuModel.widestText
        }

        // A short list shows whole; a long one (a server may list many thousands of models)
        // scrolls inside the menu, never taller than the window below the button.
        contentItem: ListView {
            id: entryList
            objectName: "sourceModelMenuList"
            implicitWidth: menu.availableWidth
            implicitHeight: Math.min(contentHeight, Math.max(120, (button.Window.height || 600) - 60))
            model: menuModel.entryModel
            clip: true
            focus: true
            currentIndex: -1
            keyNavigationEnabled: true
            boundsBehavior: Flickable.StopAtBounds
            interactive: contentHeight > height
            // Draggable, so the end of a long list is one drag away.
            ScrollBar.vertical: ScrollBar {}

            function triggerEntry(index) {
                // Closed first: the choice rebuilds the entries, and the menu would stay open.
                menu.close()
                menuModel.trigger(index)
            }
            // The arrow keys pass over section titles, hints and dividers.
            function moveCurrent(step) {
                currentIndex = model.nextChoosableRow(currentIndex, step)
                positionViewAtIndex(currentIndex, ListView.Contain)
            }
            Keys.onUpPressed: moveCurrent(-1)
            Keys.onDownPressed: moveCurrent(1)
            Keys.onReturnPressed: if (currentItem && currentItem.enabled) triggerEntry(currentIndex)
            Keys.onEnterPressed: if (currentItem && currentItem.enabled) triggerEntry(currentIndex)

            delegate: SourceMenuItem {
                required property int index
                required property var model
                width: ListView.view.width
                entry: model
                highlighted: hovered || ListView.isCurrentItem
                onTriggered: ListView.view.triggerEntry(index)
            }
        }
    }
}
