import QtQuick
import QtQuick.Window
import Quillmoor
import QtQuick.Layouts

// The agent panel of one session: header, transcript with streaming bubble and approval cards,
// token bar and composer.
Rectangle {
    id: panelView
    objectName: "agentPanelView"
    property AgentSession session
    readonly property AgentPanelModel panel: AgentPanelModel {
        session: panelView.session
    }
    color: Theme.raisedSurface

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        AgentHeaderView {
            objectName: "agentHeader"
            panel: panelView.panel
            Layout.fillWidth: true
        }
        Rectangle { Layout.fillWidth: true; height: 1; color: Theme.divider }
        AgentTranscriptView {
            id: transcript
            objectName: "transcript"
            panel: panelView.panel
            Layout.fillWidth: true
            Layout.fillHeight: true
        }
        Rectangle { Layout.fillWidth: true; height: 1; color: Theme.divider }
        TokenBudgetBar {
            objectName: "tokenBar"
            budget: panelView.panel.tokenBar
            Layout.fillWidth: true
        }
        Rectangle { Layout.fillWidth: true; height: 1; color: Theme.divider }
        ComposerView {
            id: composerView
            objectName: "composer"
            composer: panelView.panel.composer
            Layout.fillWidth: true
        }
    }

    // Keyboard use: when the editor closes for an approval while it (or nothing) has the focus,
    // the first card takes it; when the editor opens again while the focus is nowhere or was on
    // a card, the editor takes it back. Focus elsewhere in the window is left alone.
    function isInside(item, ancestor) {
        for (let at = item; at; at = at.parent) {
            if (at === ancestor)
                return true
        }
        return false
    }
    property bool editorWasEnabled: true
    function followApprovals() {
        const enabled = panel.composer.editorEnabled
        const opened = enabled && !editorWasEnabled
        editorWasEnabled = enabled
        const focused = Window.activeFocusItem
        if (!enabled) {
            // The card's button goes with its card: the focus then falls back to the list.
            // The card that takes the keyboard is brought into view, also as its layout settles:
            // it may have arrived below a reply that filled the list.
            if ((!focused || focused === transcript || isInside(focused, composerView)) && transcript.focusFirstCard()) {
                keepCardInView = true
                transcript.scrollToBottom()
            }
        } else {
            keepCardInView = false
            if (opened && (!focused || isInside(focused, transcript)))
                composerView.focusEditor()
        }
    }
    property bool keepCardInView: false
    Connections {
        target: transcript
        enabled: panelView.keepCardInView
        function onContentHeightChanged() { transcript.scrollToBottom() }
        // A scroll of the user's own ends it.
        function onMovementStarted() { panelView.keepCardInView = false }
    }
    Connections {
        target: panelView.panel.composer
        function onLookChanged() { Qt.callLater(panelView.followApprovals) }
    }
    Connections {
        target: panelView.panel.approvals
        function onRowsInserted() { Qt.callLater(panelView.followApprovals) }
        function onRowsRemoved() { Qt.callLater(panelView.followApprovals) }
    }
}
