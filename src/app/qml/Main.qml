import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs
import QtQuick.Layouts
import Quillmoor

// The main window: the source-and-model menu in the toolbar, then sidebar, workspace and agent panel.
ApplicationWindow {
    id: window
    // 1280 by 820 where the screen has room for it, else as much as its free area holds.
    width: firstSize.width
    height: firstSize.height
    readonly property size firstSize: firstWindowSize.fit(Qt.size(1280, 820), Qt.size(minimumWidth, minimumHeight))
    minimumWidth: 900
    minimumHeight: 600
    visible: true
    title: "Quillmoor"
    color: Theme.windowBackground

    MenuLabels { id: menuLabels }

    menuBar: MenuBar {
        // Dark like the rest of the window; its menus take the same colours.
        palette.window: Theme.windowBackground
        palette.windowText: Theme.primaryText
        palette.buttonText: Theme.primaryText
        palette.base: Theme.raisedSurface
        palette.text: Theme.primaryText
        palette.button: Theme.raisedSurface
        palette.highlight: Theme.accent
        palette.highlightedText: Theme.primaryText
        palette.light: Theme.divider
        palette.midlight: Theme.divider
        palette.mid: Theme.divider
        palette.dark: Theme.divider
        palette.shadow: Theme.windowBackground
        // Marked while its menu is open or the pointer is on it: the bar leaves an item marked
        // when its menu is closed with Escape under the pointer, until another item is opened.
        delegate: MenuBarItem {
            id: barItem
            objectName: "menuBarItem"
            // Escape under the pointer leaves the bar counting the menu as open, so the next click
            // would only close it again: a click that leaves the menu closed is passed on once
            // more, which opens it.
            property bool repeatingClick: false
            onTriggered: {
                if (repeatingClick || !menu || menu.visible)
                    return
                Qt.callLater(() => {
                    if (!barItem.menu || barItem.menu.visible)
                        return
                    barItem.repeatingClick = true
                    barItem.triggered()
                    barItem.repeatingClick = false
                })
            }
            background: Rectangle {
                implicitHeight: 20
                color: barItem.menu && barItem.menu.visible || barItem.hovered ? Theme.accent : "transparent"
            }
            // The mnemonic is underlined only while Alt is held, as in desktop menus.
            contentItem: Text {
                objectName: "menuBarItemTitle"
                text: menuLabels.titleMarkup(barItem.text, menuLabels.altHeld)
                textFormat: Text.StyledText // our own title, never outside text
                font: barItem.font
                color: barItem.palette.buttonText
                verticalAlignment: Text.AlignVCenter
            }
        }
        Menu {
            objectName: "fileMenu"
            title: qsTr("&File")
            // Each item with its shortcut at the right, as desktop menus show them.
            delegate: MenuItem {
                id: fileItem
                objectName: "fileMenuItem"
                contentItem: RowLayout {
                    spacing: 24
                    Text {
                        Layout.fillWidth: true
                        text: fileItem.text
                        textFormat: Text.PlainText
                        font: fileItem.font
                        color: fileItem.palette.windowText
                        verticalAlignment: Text.AlignVCenter
                    }
                    Text {
                        objectName: "shortcutHint"
                        text: menuLabels.shortcutText(fileItem.action ? fileItem.action.shortcut : undefined)
                        textFormat: Text.PlainText
                        font: fileItem.font
                        color: Theme.secondaryText
                        verticalAlignment: Text.AlignVCenter
                    }
                }
            }
            Action {
                text: "New Session"
                shortcut: "Ctrl+N"
                onTriggered: AppState.newSession()
            }
            Action {
                text: "Open Project…"
                shortcut: "Ctrl+O"
                onTriggered: AppState.openProjectFolder()
            }
            MenuSeparator {}
            Action {
                text: "Settings…"
                shortcut: "Ctrl+,"
                onTriggered: settingsWindow.showSettings()
            }
            MenuSeparator {}
            Action {
                text: qsTr("Quit")
                shortcut: StandardKey.Quit
                onTriggered: window.quit()
            }
        }
    }

    header: Column {
        ToolBar {
            width: parent.width
            background: Rectangle { color: Theme.windowBackground }
            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 8
                SourceModelMenu {
                    objectName: "sourceModelMenu"
                    onSettingsRequested: settingsWindow.showSettings()
                }
                Item { Layout.fillWidth: true }
            }
        }
        // Start-up problems, settings that could not be kept and a conversation the store refuses.
        Rectangle {
            objectName: "noticeBar"
            width: parent.width
            readonly property string shownText: [AppState.notice, AppState.settingsSaveError, AppState.sessionSaveError,
                                                 AppState.savingBeforeQuit ? "Saving your conversations before Quillmoor quits…" : ""]
                .filter(line => line.length > 0).join("\n")
            visible: shownText.length > 0
            height: visible ? noticeText.implicitHeight + 16 : 0
            color: Theme.raisedSurface
            // Only the width is bound: filling the parent would feed the text's height back
            // into its own implicit height.
            Text {
                id: noticeText
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.top: parent.top
                anchors.margins: 8
                text: parent.shownText
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Theme.standardOrange
                font.pixelSize: 13
            }
        }
    }

    SplitView {
        id: columns
        anchors.fill: parent
        orientation: Qt.Horizontal
        handle: Rectangle {
            id: columnHandle
            objectName: "columnHandle"
            implicitWidth: 1
            color: Theme.divider
            // A line one pixel wide is hard to hit with the pointer at any scale: the handle
            // takes presses a few pixels either side of it.
            containmentMask: Item {
                x: (columnHandle.width - width) / 2
                width: 9
                height: columnHandle.height
            }
        }

        // The split view lets the columns run past its right edge once the workspace is at its
        // least width; the side columns give way instead, the sidebar first, down to their least,
        // and come back to the widths they had (or the user dragged them to) when there is room.
        property real sidebarWanted: 210
        property real agentWanted: 320
        function fitColumns() {
            const fit = columnWidths.fit(width, sidebarWanted, sidebarColumn.SplitView.minimumWidth,
                                         workspaceColumn.SplitView.minimumWidth, agentWanted,
                                         agentColumn.SplitView.minimumWidth, 2)
            sidebarColumn.SplitView.preferredWidth = fit.sidebar
            agentColumn.SplitView.preferredWidth = fit.agent
        }
        onWidthChanged: fitColumns()
        Component.onCompleted: fitColumns()

        SidebarView {
            id: sidebarColumn
            objectName: "sidebarColumn"
            SplitView.minimumWidth: 150
            SplitView.preferredWidth: 210
            SplitView.maximumWidth: 320
            onWidthChanged: if (columns.resizing) columns.sidebarWanted = width
        }
        WorkspaceView {
            id: workspaceColumn
            objectName: "workspaceColumn"
            SplitView.minimumWidth: 400
            SplitView.fillWidth: true
        }
        // The active session's agent panel, made anew for every session.
        Loader {
            id: agentColumn
            objectName: "agentColumn"
            SplitView.minimumWidth: 260
            SplitView.preferredWidth: 320
            SplitView.maximumWidth: 480
            onWidthChanged: if (columns.resizing) columns.agentWanted = width
            sourceComponent: AppState.activeSession ? agentPanel : emptyAgentPanel
        }
    }

    ColumnWidths { id: columnWidths }
    FirstWindowSize { id: firstWindowSize }

    Component {
        id: agentPanel
        AgentPanelView { session: AppState.activeSession }
    }
    Component {
        id: emptyAgentPanel
        AgentPanelEmptyView { onSettingsRequested: settingsWindow.showSettings() }
    }

    Connections {
        target: AppState
        function onActiveSessionChanged() {
            agentColumn.active = false
            agentColumn.active = true
        }
        function onFolderChooserRequested(startFolder) {
            folderChooser.currentFolder = startFolder
            folderChooser.open()
        }
    }

    FolderDialog {
        id: folderChooser
        objectName: "folderChooser"
        title: "Open Project"
        acceptLabel: "Open Project"
        onAccepted: AppState.openProject(selectedFolder)
    }

    SettingsWindow {
        id: settingsWindow
        objectName: "settingsWindow"
        onQuitRequested: window.quit()
    }

    // Closing first has the sessions save what the store refused. While another process holds
    // the store the saving goes on in the background (the notice bar says so) and the window
    // stays usable; when messages would still be lost, the user decides before the window goes.
    property bool quitConfirmed: false
    function mayClose() {
        if (quitConfirmed)
            return true
        return !AppState.savingBeforeQuit && AppState.startSaveBeforeQuit()
    }
    function quit() {
        if (!mayClose())
            return
        quitConfirmed = true
        Qt.quit()
    }
    onClosing: close => { close.accepted = mayClose() }
    Connections {
        target: AppState
        function onSaveBeforeQuitFinished(problem) {
            if (problem.length === 0) {
                window.quitConfirmed = true
                Qt.quit()
                return
            }
            unsavedDialog.problem = problem
            window.raise()
            window.requestActivate()
            unsavedDialog.open()
        }
    }

    Dialog {
        id: unsavedDialog
        objectName: "unsavedMessagesDialog"
        property string problem
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(460, window.width - 80)
        modal: true
        title: "Quit Quillmoor?"
        contentItem: Text {
            objectName: "unsavedMessagesText"
            text: unsavedDialog.problem
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            // The dialog is drawn by the controls' style: its own text colour.
            color: unsavedDialog.palette.windowText
            font.pixelSize: 13
        }
        footer: DialogButtonBox {
            Button {
                objectName: "keepOpenButton"
                text: "Cancel"
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
                onClicked: unsavedDialog.close()
            }
            Button {
                objectName: "quitAnywayButton"
                text: "Quit Anyway"
                DialogButtonBox.buttonRole: DialogButtonBox.DestructiveRole
                onClicked: {
                    window.quitConfirmed = true
                    unsavedDialog.close()
                    Qt.quit()
                }
            }
        }
    }

    Component.onCompleted: AppState.ensureFirstSession()
}
