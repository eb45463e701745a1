import QtQuick
import Quillmoor

// Takes the agent panel's place while no session exists. Without a model to start one with, it
// shows what the toolbar menu says is missing and the way to the settings.
Rectangle {
    id: root
    signal settingsRequested()
    color: Theme.raisedSurface

    SourceMenuModel {
        id: sourceMenu
        appState: AppState
    }

    Column {
        anchors.centerIn: parent
        width: parent.width - 32
        spacing: 12
        Icon {
            anchors.horizontalCenter: parent.horizontalCenter
            symbol: "sparkles"
            size: 34
            color: Theme.accent
        }
        Text {
            objectName: "emptyPanelText"
            width: parent.width
            visible: sourceMenu.hints.length === 0 || !AppState.storeReady
            horizontalAlignment: Text.AlignHCenter
            // A large store is checked before its first use; sessions wait for it.
            text: AppState.storeReady ? "Open a project to begin" : "Opening your saved conversations…"
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: Theme.secondaryText
            font.pixelSize: 13
        }
        Repeater {
            model: AppState.storeReady ? sourceMenu.hints : []
            Text {
                objectName: "emptyPanelHint"
                required property string modelData
                required property int index
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                text: modelData
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: index === 0 ? Theme.primaryText : Theme.secondaryText
                font.pixelSize: 13
            }
        }
        PaneButton {
            objectName: "emptyPanelSettingsButton"
            anchors.horizontalCenter: parent.horizontalCenter
            visible: sourceMenu.hints.length > 0 && AppState.storeReady
            text: "Open Settings…"
            prominent: true
            onClicked: root.settingsRequested()
        }
    }
}
