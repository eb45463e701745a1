import QtQuick
import QtQuick.Layouts
import Quillmoor

// The middle column: the strip of open tabs above the active tab's file, change or placeholder.
Rectangle {
    id: root
    color: Theme.panelBackground

    WorkspaceModel {
        id: workspace
        objectName: "workspaceModel"
        activeSession: AppState.activeSession
        openedFileUrl: AppState.openedFileURL
    }

    Connections {
        target: AppState
        function onFilePicked(url) { workspace.openPickedFile(url) }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        FileTabBar {
            Layout.fillWidth: true
            visible: workspace.hasTabs
            model: workspace.tabs
            onSelected: tabId => workspace.requestSelect(tabId)
            onClosed: tabId => workspace.requestClose(tabId)
        }
        PaneDivider {
            visible: workspace.hasTabs
        }

        Loader {
            id: content
            objectName: "workspaceContent"
            Layout.fillWidth: true
            Layout.fillHeight: true
            sourceComponent: {
                switch (workspace.activeKind) {
                case WorkspaceModel.Diff: return diffContent
                case WorkspaceModel.File: return fileContent
                default: return placeholder
                }
            }
        }
    }

    Component {
        id: placeholder
        WelcomePlaceholder {}
    }

    Component {
        id: fileContent
        CodeEditorView {
            url: workspace.activeUrl
        }
    }

    Component {
        id: diffContent
        DiffView {
            rows: workspace.diffRows
            path: workspace.activeDiffPath
            onAccepted: workspace.requestAccept(workspace.activeTabId)
            onRejected: workspace.requestReject(workspace.activeTabId)
        }
    }
}
