import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quillmoor

// The left column: wordmark, file search, then the tree, the hits, the open-a-project prompt or
// a spinner, and the branch footer.
Rectangle {
    id: root
    color: Theme.windowBackground

    SidebarModel {
        id: sidebar
        objectName: "sidebarModel"
        projectPath: AppState.activeSession ? AppState.activeSession.projectPath : ""
        fileWriteCount: AppState.fileWriteCount
        openedFileUrl: AppState.openedFileURL
        onFilePicked: url => AppState.pickFile(url)
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 10
            Layout.rightMargin: 10
            Layout.topMargin: 10
            Layout.bottomMargin: 9
            spacing: 8
            Image {
                source: "qrc:/icons/LogoMark.svg"
                sourceSize: Qt.size(22, 22)
                fillMode: Image.PreserveAspectFit
                Layout.preferredWidth: 22
                Layout.preferredHeight: 22
            }
            Row {
                Text {
                    text: "Quill"
                    textFormat: Text.PlainText
                    color: Theme.wordmarkFirst
                    font.pixelSize: 15
                    font.weight: Font.DemiBold
                }
                Text {
                    text: "moor"
                    textFormat: Text.PlainText
                    color: Theme.wordmarkSecond
                    font.pixelSize: 15
                    font.weight: Font.DemiBold
                }
            }
            Item { Layout.fillWidth: true }
        }

        PaneDivider {}

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: searchRow.implicitHeight + 14
            color: Theme.raisedSurface
            RowLayout {
                id: searchRow
                anchors.fill: parent
                anchors.leftMargin: 10
                anchors.rightMargin: 10
                anchors.topMargin: 7
                anchors.bottomMargin: 7
                spacing: 6
                Icon {
                    symbol: "magnifyingglass"
                    color: Theme.secondaryText
                    size: 11
                }
                TextField {
                    id: searchField
                    objectName: "searchField"
                    Layout.fillWidth: true
                    placeholderText: "Search files…"
                    placeholderTextColor: Theme.secondaryText
                    color: Theme.primaryText
                    font.pixelSize: 11
                    padding: 0
                    background: null
                    selectByMouse: true
                    onTextChanged: sidebar.query = text
                }
            }
        }

        PaneDivider {}

        Loader {
            id: mainArea
            objectName: "sidebarMainArea"
            Layout.fillWidth: true
            Layout.fillHeight: true
            sourceComponent: {
                switch (sidebar.mainArea) {
                case SidebarModel.Indexing: return indexingView
                case SidebarModel.NoProject: return emptyProjectView
                case SidebarModel.Unavailable: return folderProblemView
                case SidebarModel.Hits: return hitsView
                default: return treeView
                }
            }
        }

        Text {
            objectName: "treeNotice"
            Layout.fillWidth: true
            Layout.margins: 8
            visible: sidebar.treeNotice.length > 0 && sidebar.mainArea === SidebarModel.Tree
            text: sidebar.treeNotice
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: Theme.secondaryText
            font.pixelSize: 10
        }

        PaneDivider {}

        BranchFooter {
            Layout.fillWidth: true
            branch: sidebar.branch
            hasBranch: sidebar.hasBranch
        }
    }

    Component {
        id: indexingView
        Item {
            BusyIndicator {
                anchors.horizontalCenter: parent.horizontalCenter
                anchors.top: parent.top
                anchors.topMargin: 20
                running: true
                palette.dark: Theme.accent
            }
        }
    }

    Component {
        id: emptyProjectView
        EmptyProjectView {}
    }

    Component {
        id: folderProblemView
        ProjectFolderProblemView {
            title: sidebar.folderProblem
            hint: sidebar.folderProblemHint
            path: sidebar.folderPath
        }
    }

    Component {
        id: hitsView
        SearchHitsList {
            model: sidebar.hits
            onPicked: url => sidebar.pick(url)
        }
    }

    Component {
        id: treeView
        FileTreeList {
            model: sidebar.tree
            onPicked: url => sidebar.pick(url)
            onToggled: row => sidebar.toggleFolder(row)
        }
    }
}
