import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quillmoor

// One on-device model of the catalog: selection mark, name, blurb, memory warning, download size
// and the control for its state; beneath, the failure text of a failed download and why the last
// action on this row (choosing or deleting the model) did not happen.
ColumnLayout {
    id: row
    property ModelsSettingsModel models
    property string repo
    property string displayName
    property string blurb
    property string sizeText
    property string downloadState // "notDownloaded", "downloading", "failed", "downloaded"
    property real progress
    property string failureText
    property bool isSelected
    property string memoryWarning
    property string choiceError

    // The line beneath the row wants to be scrolled into view: at once, and again while the
    // layouts place it (its place is known only once they have run).
    signal revealRequested(Item item)
    onChoiceErrorChanged: {
        if (choiceError.length === 0)
            return
        row.revealRequested(choiceLine)
        revealWhileLaidOut.restart()
    }
    Timer { id: revealWhileLaidOut; interval: 300 }

    spacing: 2
    SettingsStyle { id: look; systemPalette: row.palette }

    RowLayout {
        Layout.fillWidth: true
        Layout.topMargin: 2
        Layout.bottomMargin: 2
        spacing: 10

        Icon {
            objectName: "selectionMark"
            symbol: row.isSelected ? "largecircle.fill.circle" : "circle"
            color: row.isSelected ? look.accent : look.secondary
            size: 16
            TapHandler { onTapped: row.models.tapSelectionMark(row.repo) }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Text {
                Layout.fillWidth: true
                text: row.displayName
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font.pixelSize: look.body
                color: look.primary
            }
            Text {
                Layout.fillWidth: true
                text: row.blurb
                textFormat: Text.PlainText
                maximumLineCount: 1
                elide: Text.ElideRight
                font.pixelSize: look.caption
                color: look.secondary
            }
            RowLayout {
                objectName: "memoryWarning"
                visible: row.memoryWarning.length > 0
                Layout.fillWidth: true
                spacing: 4
                Icon {
                    Layout.alignment: Qt.AlignTop
                    symbol: "exclamationmark.triangle.fill"
                    size: 10
                    color: look.orange
                }
                Text {
                    Layout.fillWidth: true
                    text: row.memoryWarning
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.pixelSize: look.caption2
                    color: look.orange
                }
            }
        }
        Text {
            text: row.sizeText
            textFormat: Text.PlainText
            font.pixelSize: look.caption2
            color: look.tertiary
        }
        Button {
            objectName: "downloadButton"
            visible: row.downloadState === "notDownloaded"
            text: "Download"
            onClicked: row.models.requestDownload(row.repo)
        }
        ProgressBar {
            objectName: "downloadProgress"
            visible: row.downloadState === "downloading"
            Layout.preferredWidth: 70
            from: 0
            to: 1
            value: row.progress
        }
        RowLayout {
            objectName: "retryControl"
            visible: row.downloadState === "failed"
            spacing: 6
            HoverHandler { id: retryHover }
            ToolTip.visible: retryHover.hovered && row.failureText.length > 0
            ToolTip.text: row.failureText
            Icon {
                symbol: "exclamationmark.triangle.fill"
                size: 12
                color: look.orange
            }
            Button {
                objectName: "retryButton"
                text: "Retry"
                onClicked: row.models.requestDownload(row.repo)
            }
        }
        ToolButton {
            objectName: "modelMenuButton"
            visible: row.downloadState === "downloaded"
            flat: true
            icon.source: "qrc:/icons/ellipsis.circle.svg"
            icon.color: look.secondary
            icon.width: 16
            icon.height: 16
            ToolTip.visible: hovered
            ToolTip.text: "More"
            onClicked: modelMenu.popup(this, 0, height)
            Menu {
                id: modelMenu
                objectName: "modelMenu"
                MenuItem {
                    objectName: "useThisModel"
                    text: "Use this model"
                    visible: !row.isSelected
                    height: visible ? implicitHeight : 0
                    onTriggered: row.models.useModel(row.repo)
                }
                MenuItem {
                    objectName: "deleteModel"
                    text: "Delete"
                    palette.text: look.red
                    palette.windowText: look.red
                    onTriggered: row.models.deleteModel(row.repo)
                }
            }
        }
    }
    Text {
        objectName: "failureLine"
        visible: row.downloadState === "failed"
        Layout.fillWidth: true
        text: row.failureText
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        maximumLineCount: 2
        elide: Text.ElideRight
        font.pixelSize: look.caption2
        color: look.orange
    }
    Text {
        id: choiceLine
        objectName: "choiceLine"
        visible: row.choiceError.length > 0
        Layout.fillWidth: true
        text: row.choiceError
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.pixelSize: look.caption
        color: look.orange
        onYChanged: if (revealWhileLaidOut.running) row.revealRequested(choiceLine)
        onHeightChanged: if (revealWhileLaidOut.running) row.revealRequested(choiceLine)
    }
}
