import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quillmoor

// The settings window: the Models and Agent tabs. showSettings() opens it.
Window {
    id: settings
    objectName: "settingsWindow"
    title: "Settings"
    width: 560
    height: 460
    minimumWidth: 560
    maximumWidth: 560
    minimumHeight: 460
    maximumHeight: 460
    color: palette.window

    // Ctrl+Q here: the main window quits, as from its own menu.
    signal quitRequested()

    function showSettings() {
        show()
        raise()
        requestActivate()
    }

    // The main window's menu shortcuts do not reach this window; quitting works from here too.
    Shortcut {
        sequences: [StandardKey.Quit]
        onActivated: settings.quitRequested()
    }
    // Escape and Ctrl+W close it; a modal dialog open in it blocks them and takes Escape itself.
    Shortcut {
        sequences: [StandardKey.Close, "Escape"]
        onActivated: settings.close()
    }

    // The control the keyboard moves to is scrolled into view in its tab.
    ScrollReveal { id: reveal }
    onActiveFocusItemChanged: {
        const item = activeFocusItem
        const flickable = tabs.currentIndex === 0 ? modelsTab.contentItem : agentTab.contentItem
        if (!item || !flickable || !flickable.contentItem)
            return
        let ancestor = item.parent
        while (ancestor && ancestor !== flickable.contentItem)
            ancestor = ancestor.parent
        if (!ancestor)
            return
        const top = item.mapToItem(flickable.contentItem, 0, 0).y
        flickable.contentY = reveal.contentYFor(flickable.contentY, flickable.height, flickable.contentHeight,
                                                top, top + item.height, 8)
    }

    // Each showing of the Models tab fills its fields afresh.
    onVisibleChanged: if (visible && tabs.currentIndex === 0) modelsTab.shown()

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        TabBar {
            id: tabs
            objectName: "settingsTabs"
            Layout.fillWidth: true
            TabButton {
                objectName: "modelsTabButton"
                text: "Models"
                icon.source: "qrc:/icons/cpu.svg"
                icon.width: 14
                icon.height: 14
            }
            TabButton {
                objectName: "agentTabButton"
                text: "Agent"
                icon.source: "qrc:/icons/wand.and.stars.svg"
                icon.width: 14
                icon.height: 14
            }
        }
        // A change that could not be written to the settings file says so here.
        Label {
            objectName: "settingsSaveError"
            visible: text.length > 0
            text: AppState.settingsSaveError
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: Theme.standardOrange
            font.pixelSize: 11
            leftPadding: 12
            rightPadding: 12
            topPadding: 6
            bottomPadding: 6
            Layout.fillWidth: true
        }
        StackLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            currentIndex: tabs.currentIndex
            ModelsSettingsView {
                id: modelsTab
                objectName: "modelsTab"
            }
            AgentSettingsView {
                id: agentTab
                objectName: "agentTab"
            }
        }
    }
}
