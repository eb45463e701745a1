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
    SettingsStyle { id: look; systemPalette: section.palette }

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
        FocusRing { ringColor: section.palette.highlight }
        implicitHeight: disclosureRow.implicitHeight + 4
        contentItem: RowLayout {
            id: disclosureRow
            spacing: 6
            Text {
                text: section.models.showAdvanced ? "\u25BE" : "\u25B8"
                font.pixelSize: look.body
                color: look.secondary
            }
            Icon { symbol: "network"; size: 14; color: look.primary }
            Text {
                Layout.fillWidth: true
                text: "Advanced \u2014 use a model server"
                textFormat: Text.PlainText
                font.pixelSize: look.body
                color: look.primary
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
            font.pixelSize: look.caption
            color: look.secondary
        }

        Text {
            objectName: "detectedHeading"
            visible: servers.detectedServers.length > 0
            text: "Detected"
            textFormat: Text.PlainText
            font.pixelSize: look.caption
            color: look.secondary
        }
        Repeater {
            model: servers.detectedServers
            delegate: RowLayout {
                required property var modelData
                objectName: "detectedServer"
                Layout.fillWidth: true
                Icon { symbol: modelData.symbol; size: 16; color: look.primary }
                ColumnLayout {
                    spacing: 1
                    Text {
                        text: modelData.title
                        textFormat: Text.PlainText
                        font.pixelSize: look.body
                        color: look.primary
                    }
                    Text {
                        text: modelData.address
                        textFormat: Text.PlainText
                        font.pixelSize: look.caption
                        color: look.secondary
                    }
                }
                Item { Layout.fillWidth: true }
                Icon {
                    visible: modelData.isActive
                    symbol: "checkmark.circle.fill"
                    size: 16
                    color: look.accent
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
            font.pixelSize: look.caption
            color: look.secondary
        }
        GridLayout {
            Layout.fillWidth: true
            columns: 2
            columnSpacing: 8
            rowSpacing: 6
            Label { text: "Address"; font.pixelSize: look.body }
            TextField {
                id: addressInput
                objectName: "addressField"
                Layout.fillWidth: true
                placeholderText: "192.168.1.10:1234"
                text: section.models.addressField
                onTextEdited: section.models.addressField = text
                // Typing may drop the binding; the model's value still wins when it changes.
                Connections {
                    target: section.models
                    function onAddressFieldChanged() {
                        if (addressInput.text !== section.models.addressField)
                            addressInput.text = section.models.addressField
                    }
                }
                onAccepted: servers.connectCustom(section.models.addressField, section.models.tokenField)
            }
            Label { text: "Auth token (optional)"; font.pixelSize: look.body }
            TextField {
                id: tokenInput
                objectName: "tokenField"
                Layout.fillWidth: true
                echoMode: TextInput.Password
                text: section.models.tokenField
                onTextEdited: section.models.tokenField = text
                Connections {
                    target: section.models
                    function onTokenFieldChanged() {
                        if (tokenInput.text !== section.models.tokenField)
                            tokenInput.text = section.models.tokenField
                    }
                }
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
                    symbol: servers.statusState === "online" ? "checkmark.circle.fill" : "exclamationmark.triangle.fill"
                    size: 12
                    color: servers.statusState === "online" ? look.green : look.orange
                }
                Text {
                    objectName: "connectionStatusText"
                    Layout.fillWidth: true
                    text: servers.statusText
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.pixelSize: look.caption
                    color: servers.statusState === "online" ? look.green
                         : servers.statusState === "offline" ? look.orange : look.secondary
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
