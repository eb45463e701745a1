import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quillmoor

// The Models tab: what is in use, the on-device catalog by tier with the disk it takes, and the
// model-server section.
ScrollView {
    id: view
    contentWidth: availableWidth

    // The tab was shown (again): the fields are filled afresh from the settings.
    function shown() { tabModel.shown() }
    onVisibleChanged: if (visible) shown()

    SettingsStyle { id: look; systemPalette: view.palette }

    // Scrolls the tab so the item shows, moving as little as it can.
    ScrollReveal { id: scrollReveal }
    function reveal(item) {
        const flickable = view.contentItem
        if (!item || !flickable || !flickable.contentItem)
            return
        const top = item.mapToItem(flickable.contentItem, 0, 0).y
        flickable.contentY = scrollReveal.contentYFor(flickable.contentY, flickable.height, flickable.contentHeight,
                                                      top, top + item.height, 8)
    }

    ModelsSettingsModel {
        id: tabModel
        objectName: "modelsSettingsModel"
        appState: AppState
        onShowLowMemoryConfirmChanged: showLowMemoryConfirm ? lowMemoryDialog.open() : lowMemoryDialog.close()
    }

    ColumnLayout {
        width: view.availableWidth - 24
        x: 12
        spacing: 14

        Item { implicitHeight: 2 }
        SettingsGroup {
            Layout.fillWidth: true
            RowLayout {
                spacing: 9
                Icon { symbol: tabModel.currentlyUsingSymbol; size: 18; color: look.accent }
                ColumnLayout {
                    spacing: 1
                    Text {
                        text: "Currently using"
                        textFormat: Text.PlainText
                        font.pixelSize: look.caption
                        color: look.secondary
                    }
                    Text {
                        objectName: "currentlyUsing"
                        text: tabModel.currentlyUsingText
                        textFormat: Text.PlainText
                        font.pixelSize: look.callout
                        font.weight: Font.Medium
                        color: look.primary
                    }
                }
            }
        }

        SettingsGroup {
            Layout.fillWidth: true
            header: "On this computer"
            footer: "Quillmoor runs a coding model directly on this computer. Fully private, no server needed \u2014 recommended."
            Repeater {
                objectName: "catalogRepeater"
                model: tabModel.catalogRows
                delegate: ColumnLayout {
                    id: entry
                    required property bool isHeading
                    required property string heading
                    required property string repo
                    required property string displayName
                    required property string blurb
                    required property string sizeText
                    required property string downloadState
                    required property real progress
                    required property string failureText
                    required property bool isSelected
                    required property string memoryWarning
                    Layout.fillWidth: true
                    Text {
                        objectName: "tierHeading"
                        visible: entry.isHeading
                        Layout.topMargin: 4
                        text: entry.heading
                        textFormat: Text.PlainText
                        font.pixelSize: look.caption
                        color: look.secondary
                    }
                    EmbeddedModelRow {
                        objectName: "modelRow:" + entry.repo
                        visible: !entry.isHeading
                        Layout.fillWidth: true
                        models: tabModel
                        repo: entry.repo
                        displayName: entry.displayName
                        blurb: entry.blurb
                        sizeText: entry.sizeText
                        downloadState: entry.downloadState
                        progress: entry.progress
                        failureText: entry.failureText
                        isSelected: entry.isSelected
                        memoryWarning: entry.memoryWarning
                        choiceError: tabModel.choiceErrorRepo === entry.repo ? tabModel.choiceError : ""
                        onRevealRequested: (item) => view.reveal(item)
                    }
                }
            }
            LabelledValue {
                objectName: "diskUsed"
                Layout.fillWidth: true
                Layout.topMargin: 4
                label: "Disk used"
                value: tabModel.diskUsedText
            }
        }

        SettingsGroup {
            Layout.fillWidth: true
            ModelServerSection {
                Layout.fillWidth: true
                models: tabModel
            }
        }
        Item { implicitHeight: 4 }
    }

    Dialog {
        id: lowMemoryDialog
        objectName: "lowMemoryDialog"
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(420, view.width - 40)
        modal: true
        title: tabModel.lowMemoryTitle
        onClosed: tabModel.dismissLowMemory()

        contentItem: Text {
            objectName: "lowMemoryMessage"
            text: tabModel.lowMemoryMessage
            textFormat: Text.PlainText
            wrapMode: Text.WordWrap
            font.pixelSize: look.callout
            color: look.primary
        }
        footer: DialogButtonBox {
            Button {
                objectName: "downloadAnywayButton"
                text: "Download anyway"
                palette.buttonText: look.red
                DialogButtonBox.buttonRole: DialogButtonBox.DestructiveRole
                onClicked: tabModel.downloadAnyway()
            }
            Button {
                objectName: "cancelLowMemoryButton"
                text: "Cancel"
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
                onClicked: lowMemoryDialog.close()
            }
        }
    }
}
