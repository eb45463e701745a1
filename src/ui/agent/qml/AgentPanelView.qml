import QtQuick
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
            objectName: "composer"
            composer: panelView.panel.composer
            Layout.fillWidth: true
        }
    }
}
