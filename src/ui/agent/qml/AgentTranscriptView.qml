import QtQuick
import QtQuick.Controls

// The conversation: one row per message, then the streaming bubble or the working indicator,
// the approval cards and an invisible bottom anchor. It opens at its end and follows the end as
// messages are added and text streams in, until the user scrolls up; scrolling back to the end,
// or sending, follows it again. While a resumed conversation loads, a progress line shows.
ListView {
    id: list
    property var panel
    clip: true
    model: panel.transcript
    boundsBehavior: Flickable.StopAtBounds
    reuseItems: false
    topMargin: 12
    bottomMargin: 12
    ScrollBar.vertical: ScrollBar {
        policy: ScrollBar.AsNeeded
        onPressedChanged: list.noteUserScroll(pressed)
    }

    // Whether the view keeps to the end of the conversation.
    property bool followsEnd: true
    function noteUserScroll(scrolling) {
        followsEnd = !scrolling && atYEnd
    }
    onMovementStarted: noteUserScroll(true)
    onMovementEnded: noteUserScroll(false)
    onContentHeightChanged: followEnd()
    onHeightChanged: followEnd()
    function followEnd() {
        if (followsEnd && !moving)
            Qt.callLater(list.scrollToBottom)
    }

    delegate: Item {
        id: row
        required property int index
        required property var model
        required property string kind
        width: ListView.view.width
        height: kind === "hidden" ? 0 : content.height + (index > 0 ? 12 : 0)
        Loader {
            id: content
            x: 12
            y: row.index > 0 ? 12 : 0
            width: row.width - 24
            sourceComponent: {
                switch (row.kind) {
                case "userBubble": return userBubble
                case "assistantTurn": return assistantTurn
                case "toolResult": return toolResult
                case "notice": return notice
                }
                return null
            }
        }
        Component {
            id: userBubble
            UserBubble {
                text: row.model.text
                images: row.model.images
                selection: list.panel.selection
                selectionKey: row.model.messageId + ":user"
            }
        }
        Component {
            id: assistantTurn
            AssistantTurnView {
                text: row.model.text
                textBlocks: row.model.textBlocks
                reasoning: row.model.reasoning
                reasoningBlocks: row.model.reasoningBlocks
                expanded: row.model.reasoningExpanded
                toolRows: row.model.toolRows
                viewport: list
                selection: list.panel.selection
                messageId: row.model.messageId
                onExpandToggled: row.model.reasoningExpanded = !row.model.reasoningExpanded
            }
        }
        Component {
            id: toolResult
            ToolResultRow {
                text: row.model.resultText
                symbol: row.model.resultSymbol
                markColor: row.model.resultColor
            }
        }
        Component {
            id: notice
            SwitchMarkerView {
                text: row.model.text
            }
        }
    }

    footer: Column {
        id: tail
        width: list.width
        leftPadding: 12
        rightPadding: 12
        topPadding: list.count > 0 ? 12 : 0
        spacing: 12
        property alias bubble: bubble
        property alias cards: cards

        AssistantStreamingBubble {
            id: bubble
            objectName: "streamingBubble"
            visible: list.panel.streaming.bubbleVisible
            streaming: list.panel.streaming
            viewport: list
            selection: list.panel.selection
            width: tail.width - 24
        }
        WorkingIndicator {
            objectName: "workingIndicator"
            visible: list.panel.streaming.indicatorVisible
            streaming: list.panel.streaming
            width: tail.width - 24
        }
        Repeater {
            id: cards
            model: list.panel.approvals
            ApprovalCardView {
                required property int index
                required property var model
                objectName: "approvalCard"
                card: model
                width: tail.width - 24
                onApproveClicked: list.panel.approvals.approve(index)
                onDenyClicked: list.panel.approvals.deny(index)
                onConfirmationEdited: text => list.panel.approvals.setConfirmation(index, text)
            }
        }
        Item {
            objectName: "bottomAnchor"
            width: tail.width - 24
            height: 1
        }
    }

    function scrollToBottom() {
        if (!followsEnd || moving)
            return
        // Lays out the last rows, then takes in the bottom margin too.
        positionViewAtEnd()
        contentY = Math.max(originY - topMargin, originY + contentHeight + bottomMargin - height)
    }
    // Puts the streaming bubble's bottom edge at the bottom of the visible area.
    function scrollToBubble() {
        if (!followsEnd || moving || !footerItem || !footerItem.bubble.visible)
            return
        const bubbleBottom = footerItem.y + footerItem.bubble.y + footerItem.bubble.height
        contentY = Math.max(originY - topMargin, bubbleBottom + 12 - height)
    }

    // Gives the keyboard to the first waiting card; false when there is none.
    function focusFirstCard() {
        const card = footerItem ? footerItem.cards.itemAt(0) : null
        if (!card)
            return false
        card.takeFocus()
        return true
    }

    Connections {
        target: list.panel.transcript
        function onCountChanged() { Qt.callLater(list.scrollToBottom) }
    }
    Connections {
        target: list.panel.session
        function onBusyChanged() {
            if (list.panel.session.busy) {
                list.followsEnd = true
                Qt.callLater(list.scrollToBottom)
            }
        }
    }

    // Copies the transcript's selection also while the text holding it is scrolled away (a
    // focused text copies its own selection first).
    Shortcut {
        sequences: [StandardKey.Copy]
        enabled: list.panel.selection.hasSelection
        onActivated: list.panel.selection.copy()
    }

    AgentLoadingView {
        objectName: "loadingView"
        visible: list.panel.transcript.loading
        transcript: list.panel.transcript
        parent: list
        anchors.centerIn: list
        width: Math.min(280, list.width - 48)
    }
    Connections {
        target: list.panel.streaming
        function onTextChanged() { Qt.callLater(list.scrollToBubble) }
    }
}
