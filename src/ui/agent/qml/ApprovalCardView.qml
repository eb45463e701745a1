import QtQuick
import Quillmoor
import QtQuick.Controls
import QtQuick.Layouts

// One tool call waiting for the user: what it is, how risky, and Deny / Approve. A destructive
// call needs "DELETE" typed first. `card` is the row of the approvals model.
Rectangle {
    id: cardView
    property var card
    signal approveClicked()
    signal denyClicked()
    signal confirmationEdited(string text)
    radius: 8
    color: Theme.panelBackground
    border.width: 1
    border.color: Qt.rgba(card.riskColor.r, card.riskColor.g, card.riskColor.b, 0.3)
    implicitHeight: column.implicitHeight + 20

    // For the keyboard: the confirmation field of a destructive call, otherwise Deny (never
    // Approve, so a stray key press decides nothing).
    function takeFocus() {
        if (cardView.card.destructive)
            deleteField.forceActiveFocus()
        else
            denyButton.forceActiveFocus()
    }

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 10
        spacing: 8

        RowLayout {
            spacing: 8
            Icon {
                symbol: cardView.card.riskSymbol
                color: cardView.card.riskColor
                size: 12
            }
            AgentText {
                objectName: "cardToolName"
                text: cardView.card.toolName
                font.pixelSize: 12
                font.weight: Font.DemiBold
                elide: Text.ElideMiddle
                Layout.fillWidth: true
            }
            Rectangle {
                implicitWidth: badge.implicitWidth + 10
                implicitHeight: badge.implicitHeight + 4
                radius: height / 2
                color: Qt.rgba(cardView.card.riskColor.r, cardView.card.riskColor.g, cardView.card.riskColor.b, 0.15)
                AgentText {
                    id: badge
                    objectName: "cardBadge"
                    anchors.centerIn: parent
                    text: cardView.card.badge
                    color: cardView.card.riskColor
                    font.pixelSize: 8
                    font.bold: true
                }
            }
        }
        AgentText {
            id: summaryText
            objectName: "cardSummary"
            visible: cardView.card.hasSummary
            text: cardView.card.summary
            color: Theme.secondaryText
            font.pixelSize: 11
            wrapMode: Text.WrapAnywhere
            maximumLineCount: 2
            elide: Text.ElideRight
            Layout.fillWidth: true
            HoverHandler { id: summaryHover }
            AgentPlainToolTip {
                visible: summaryHover.hovered && (cardView.card.summaryMoreLines.length > 0 || summaryText.truncated)
                text: cardView.card.fullSummary
            }
        }
        AgentText {
            objectName: "cardSummaryPending"
            visible: cardView.card.summaryPending
            text: "Reading the arguments\u2026"
            color: Theme.secondaryText
            font.pixelSize: 11
            font.italic: true
        }
        AgentText {
            objectName: "cardSummaryMoreLines"
            visible: cardView.card.hasSummary && cardView.card.summaryMoreLines.length > 0
            text: cardView.card.summaryMoreLines
            color: Theme.secondaryText
            font.pixelSize: 11
            font.italic: true
        }
        RowLayout {
            visible: cardView.card.hasDiff
            spacing: 4
            Icon {
                symbol: "arrow.left.and.right.square"
                color: Theme.accent
                size: 11
            }
            AgentText {
                text: "Diff shown in workspace"
                color: Theme.accent
                font.pixelSize: 11
            }
        }
        AgentText {
            visible: cardView.card.destructive
            text: "Type DELETE to confirm:"
            color: Theme.standardRed
            font.pixelSize: 11
        }
        TextField {
            id: deleteField
            objectName: "deleteField"
            visible: cardView.card.destructive
            placeholderText: "DELETE"
            text: cardView.card.confirmation
            onTextEdited: cardView.confirmationEdited(text)
            font.family: "monospace"
            font.pixelSize: 12
            color: Theme.primaryText
            placeholderTextColor: Theme.secondaryText
            implicitHeight: 24
            Layout.preferredWidth: 140
            background: Rectangle {
                radius: 5
                color: Theme.windowBackground
                border.width: 1
                border.color: Theme.divider
            }
        }
        RowLayout {
            spacing: 8
            Button {
                id: denyButton
                objectName: "denyButton"
                text: "Deny"
                font.pixelSize: 11
                implicitHeight: 24
                palette.button: Theme.divider
                palette.buttonText: Theme.standardRed
                onClicked: cardView.denyClicked()
                // Return and Enter press the focused button, like Space.
                Keys.onReturnPressed: clicked()
                Keys.onEnterPressed: clicked()
            }
            Button {
                objectName: "approveButton"
                text: "Approve"
                font.pixelSize: 11
                implicitHeight: 24
                enabled: cardView.card.approveEnabled
                // Dimmed while it cannot be pressed (DELETE not typed, arguments still being read).
                opacity: enabled ? 1.0 : 0.4
                palette.button: Theme.accent
                palette.buttonText: Theme.primaryText
                onClicked: cardView.approveClicked()
                Keys.onReturnPressed: clicked()
                Keys.onEnterPressed: clicked()
                // Light, so it shows on the button's purple.
                FocusRing { ringColor: Theme.primaryText }
            }
        }
    }
}
