import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quillmoor

// "Advanced — use a model server": detected servers, the custom server's address and token with
// Connect and its status, and the switch back to this computer.
ColumnLayout {
    id: section
    property ModelsSettingsModel models

    spacing: 8
    SettingsStyle { id: style; systemPalette: section.palette }

    ModelServerSettings {
        id: servers
        objectName: "modelServerSettings"
        appState: AppState
    }

    // The disclosure control.
    AbstractButton {
        objectName: "advancedDisclosure"
        Layout.fillWidth: true
        checkable: true
        checked: section.models.showAdvanced
        onToggled: section.models.showAdvanced = checked
        implicitHeight: disclosureRow.implicitHeight + 4
        contentItem: RowLayout {
            id: disclosureRow
            spacing: 6
            Text {
                text: section.models.showAdvanced ? "\u25BE" : "\u25B8"
                font.pixelSize: style.body
                color: style.secondary
            }
            Icon { name: "network"; size: 14; color: style.primary }
            Text {
                Layout.fillWidth: true
                text: "Advanced \u2014 use a model server"
                textFormat: Text.PlainText
                font.pixelSize: style.body
                color: style.primary
            }
        }
    }

    ColumnLayout {
        objectName: "advancedContent"
        visible: section.models.showAdvanced
        Layout.fillWidth: true
        Layout.leftMargin: 4
        spacing: 8

        Text {
            Layout.fillWidth: true
            text: "Use a model served by Sablewren Serve, Ollama, or LM Studio \u2014 on this computer or elsewhere on your network."
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            font.pixelSize: style.caption
            color: style.secondary
        }

        Text {
            objectName: "detectedHeading"
            visible: servers.detectedServers.length > 0
            text: "Detected"
            textFormat: Text.PlainText
            font.pixelSize: style.caption
            color: style.secondary
        }
        Repeater {
            model: servers.detectedServers
            delegate: RowLayout {
                required property var modelData
                objectName: "detectedServer"
                Layout.fillWidth: true
                Icon { name: modelData.symbol; size: 16; color: style.primary }
                ColumnLayout {
                    spacing: 1
                    Text {
                        text: modelData.title
                        textFormat: Text.PlainText
                        font.pixelSize: style.body
                        color: style.primary
                    }
                    Text {
                        text: modelData.address
                        textFormat: Text.PlainText
                        font.pixelSize: style.caption
                        color: style.secondary
                    }
                }
                Item { Layout.fillWidth: true }
                Icon {
                    visible: modelData.isActive
                    name: "checkmark.circle.fill"
                    size: 16
                    color: style.accent
                    ToolTip.visible: activeHover.hovered
                    ToolTip.text: "In use"
                    HoverHandler { id: activeHover }
                }
                Button {
                    objectName: "useServerButton"
                    visible: !modelData.isActive
                    text: "Use"
                    onClicked: servers.useServer(modelData.id)
                }
            }
        }

        Text {
            text: "Custom server"
            textFormat: Text.PlainText
            font.pixelSize: style.caption
            color: style.secondary
        }
        GridLayout {
            Layout.fillWidth: true
            columns: 2
            columnSpacing: 8
            rowSpacing: 6
            Label { text: "Address"; font.pixelSize: style.body }
            TextField {
                objectName: "addressField"
                Layout.fillWidth: true
                placeholderText: "192.168.1.10:1234"
                text: section.models.addressField
                onTextEdited: section.models.addressField = text
                onAccepted: servers.connectCustom(section.models.addressField, section.models.tokenField)
            }
            Label { text: "Auth token (optional)"; font.pixelSize: style.body }
            TextField {
                objectName: "tokenField"
                Layout.fillWidth: true
                echoMode: TextInput.Password
                text: section.models.tokenField
                onTextEdited: section.models.tokenField = text
                onAccepted: servers.connectCustom(section.models.addressField, section.models.tokenField)
            }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            Button {
                objectName: "connectButton"
                text: "Connect"
                highlighted: true
                onClicked: servers.connectCustom(section.models.addressField, section.models.tokenField)
            }
            RowLayout {
                objectName: "connectionStatus"
                visible: servers.statusState !== "idle"
                spacing: 5
                BusyIndicator {
                    visible: servers.statusState === "connecting"
                    running: visible
                    Layout.preferredWidth: 16
                    Layout.preferredHeight: 16
                }
                Icon {
                    visible: servers.statusState === "online" || servers.statusState === "offline"
                    name: servers.statusState === "online" ? "checkmark.circle.fill" : "exclamationmark.triangle.fill"
                    size: 12
                    color: servers.statusState === "online" ? Palette.standardGreen : Palette.standardOrange
                }
                Text {
                    objectName: "connectionStatusText"
                    Layout.fillWidth: true
                    text: servers.statusText
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.pixelSize: style.caption
                    color: servers.statusState === "online" ? Palette.standardGreen
                         : servers.statusState === "offline" ? Palette.standardOrange : style.secondary
                }
            }
            Item { Layout.fillWidth: true }
        }
        Button {
            objectName: "switchBackButton"
            visible: servers.showSwitchBack
            text: "Switch back to this computer"
            onClicked: servers.switchBack()
        }
    }
}
