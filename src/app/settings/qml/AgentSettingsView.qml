import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quillmoor

// The Agent tab: the safety and context switches and the read-only warning threshold.
ScrollView {
    id: view
    contentWidth: availableWidth

    AgentSettingsModel {
        id: agent
        objectName: "agentSettingsModel"
        appState: AppState
    }

    ColumnLayout {
        width: view.availableWidth - 24
        x: 12
        spacing: 14

        Item { implicitHeight: 2 }
        SettingsGroup {
            Layout.fillWidth: true
            header: "Safety"
            SettingSwitch {
                objectName: "autoApproveReadsSwitch"
                target: agent
                field: "autoApproveReads"
                text: "Auto-approve read-only tools"
            }
            SettingSwitch {
                objectName: "requireTypedConfirmSwitch"
                target: agent
                field: "requireTypedConfirmForDestructive"
                text: "Require typed confirmation for destructive actions"
            }
            SettingSwitch {
                objectName: "turnByTurnSwitch"
                target: agent
                field: "turnByTurnMode"
                text: "Turn-by-turn mode (pause after each model turn)"
            }
        }
        SettingsGroup {
            Layout.fillWidth: true
            header: "Context"
            SettingSwitch {
                objectName: "autoCompactSwitch"
                target: agent
                field: "autoCompact"
                text: "Auto-compact when near limit"
            }
            LabelledValue {
                objectName: "warningThreshold"
                Layout.fillWidth: true
                label: "Warning threshold"
                value: agent.warningThresholdText
            }
        }
    }
}
