import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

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

    function showSettings() {
        show()
        raise()
        requestActivate()
    }

    // The main window's menu shortcuts do not reach this window; quitting works from here too.
    Shortcut {
        sequences: [StandardKey.Quit]
        onActivated: Qt.quit()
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
        StackLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            currentIndex: tabs.currentIndex
            ModelsSettingsView {
                id: modelsTab
                objectName: "modelsTab"
            }
            AgentSettingsView {
                objectName: "agentTab"
            }
        }
    }
}
