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
        // As wide as the widest entry.
        width: {
            let widest = 220
            for (let i = 0; i < count; ++i)
                widest = Math.max(widest, itemAt(i).implicitWidth)
            return widest + leftPadding + rightPadding
        }
        padding: 4
        background: Rectangle {
            color: Theme.raisedSurface
            border.color: Theme.divider
            radius: 6
        }
        Instantiator {
            model: menuModel.entries
            delegate: SourceMenuItem {
                entry: modelData
                // Closed first: the choice rebuilds the entries, and the menu would stay open.
                onTriggered: {
                    menu.close()
                    menuModel.trigger(index)
                }
            }
            onObjectAdded: (index, object) => menu.insertItem(index, object)
            onObjectRemoved: (index, object) => menu.removeItem(object)
        }
    }
}
