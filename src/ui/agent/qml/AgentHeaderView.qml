import QtQuick
import Quillmoor
import QtQuick.Controls
import QtQuick.Layouts

// The panel's top row: status mark, "Agent" and the model, and the session controls.
Item {
    id: header
    property var panel
    implicitHeight: row.implicitHeight + 16

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: 12
        anchors.rightMargin: 12
        anchors.topMargin: 8
        anchors.bottomMargin: 8
        spacing: 8

        AgentStatusIndicator {
            objectName: "statusIndicator"
            panel: header.panel
            size: 18
        }
        Column {
            spacing: 2
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            AgentText {
                text: "Agent"
                font.pixelSize: 12
                font.weight: Font.DemiBold
            }
            Row {
                spacing: 4
                width: parent.width
                AgentText {
                    objectName: "modelName"
                    text: header.panel.modelName
                    color: Theme.secondaryText
                    font.pixelSize: 11
                    elide: Text.ElideRight
                    width: Math.min(implicitWidth, parent.width - (visionMark.visible ? 14 : 0))
                }
                Icon {
                    id: visionMark
                    objectName: "visionMark"
                    anchors.verticalCenter: parent.verticalCenter
                    visible: header.panel.visionSupported
                    symbol: "eye"
                    color: Theme.accent
                    size: 10
                    HoverHandler { id: eyeHover }
                    ToolTip.visible: eyeHover.hovered
                    ToolTip.text: "This model can read images"
                    ToolTip.delay: 500
                }
            }
        }
        AgentIconButton {
            objectName: "headerStop"
            visible: header.panel.stopVisible
            iconName: "stop.fill"
            iconColor: Theme.danger
            iconSize: 11
            tooltip: "Stop"
            onClicked: header.panel.stop()
        }
        AgentIconButton {
            id: resumeButton
            objectName: "resumeButton"
            iconName: "clock.arrow.circlepath"
            iconColor: Theme.secondaryText
            iconSize: 12
            tooltip: "Resume a previous session"
            tooltipShown: !resumeMenu.visible
            onClicked: {
                resumeMenu.entries = header.panel.resumeMenuEntries(AppState.recentSessionList())
                resumeMenu.popup(resumeButton, 0, resumeButton.height)
            }
            Menu {
                id: resumeMenu
                objectName: "resumeMenu"
                property var entries: []
                implicitWidth: 300
                // The item under the keyboard or pointer in the palette's accent, as in the toolbar menu.
                palette.highlight: Theme.accent
                palette.highlightedText: Theme.primaryText
                background: Rectangle {
                    implicitWidth: 300
                    radius: 6
                    color: Theme.raisedSurface
                    border.width: 1
                    border.color: Theme.divider
                }
                Instantiator {
                    model: resumeMenu.entries
                    delegate: MenuItem {
                        objectName: "resumeEntry"
                        required property var modelData
                        enabled: modelData.enabled
                        contentItem: Column {
                            spacing: 1
                            Text {
                                text: modelData.title
                                textFormat: Text.PlainText
                                font.pixelSize: 12
                                color: Theme.primaryText
                                elide: Text.ElideRight
                                width: 280
                            }
                            Text {
                                visible: modelData.detail.length > 0
                                text: modelData.detail
                                textFormat: Text.PlainText
                                font.pixelSize: 11
                                color: Theme.secondaryText
                            }
                        }
                        onTriggered: AppState.resumeSession(modelData.id)
                    }
                    onObjectAdded: (index, object) => resumeMenu.insertItem(index, object)
                    onObjectRemoved: (index, object) => resumeMenu.removeItem(object)
                }
            }
        }
        AgentIconButton {
            objectName: "newSessionButton"
            iconName: "square.and.pencil"
            iconColor: Theme.secondaryText
            iconSize: 12
            tooltip: "New session"
            // A session on the same project, or wherever the application decides without one.
            onClicked: AppState.newSessionWithPath(header.panel.projectPath)
        }
        Button {
            objectName: "stepToggle"
            text: "Step"
            checkable: true
            checked: AppState.settings.turnByTurnMode === true
            onToggled: {
                // A copy of the settings with this one member changed.
                AppState.updateSettings({"turnByTurnMode": checked})
                // The toggle shows the settings, not its own click.
                checked = Qt.binding(() => AppState.settings.turnByTurnMode === true)
            }
            font.pixelSize: 10
            implicitHeight: 20
            leftPadding: 6
            rightPadding: 6
            topPadding: 2
            bottomPadding: 2
            palette.button: checked ? Theme.accent : Theme.divider
            palette.buttonText: Theme.primaryText
            ToolTip.visible: hovered
            ToolTip.text: "Turn-by-turn: pause for approval before every tool call, including reads"
            ToolTip.delay: 500
            // Light, so it shows on the toggle's purple when it is on.
            FocusRing { ringColor: Theme.primaryText }
        }
    }
}
