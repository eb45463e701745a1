import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Quillmoor

// A pending change of a file: its lines unchanged, removed and added in one column, and below
// them the path with Reject and Accept.
ColumnLayout {
    id: diff
    property DiffRowsModel rows
    property string path
    signal accepted()
    signal rejected()

    spacing: 0

    Rectangle {
        Layout.fillWidth: true
        Layout.fillHeight: true
        color: Theme.panelBackground

        ListView {
            id: lines
            objectName: "diffLines"
            anchors.fill: parent
            anchors.leftMargin: 12
            anchors.rightMargin: 12
            topMargin: 12
            bottomMargin: 12
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            model: diff.rows
            ScrollBar.vertical: ScrollBar {}

            delegate: Rectangle {
                id: line
                required property string text
                required property int kind // 0 unchanged, 1 added, 2 removed
                required property bool continued // the rest of a long line
                readonly property color tone: kind === 1 ? Theme.success : kind === 2 ? Theme.standardRed : Theme.primaryText

                width: ListView.view.width
                height: lineText.implicitHeight
                color: kind === 0 ? "transparent" : Qt.rgba(tone.r, tone.g, tone.b, 0.1)

                Text {
                    id: gutter
                    width: 10
                    anchors.verticalCenter: parent.verticalCenter
                    text: line.continued ? " " : line.kind === 1 ? "+" : line.kind === 2 ? "-" : " "
                    textFormat: Text.PlainText
                    color: line.kind === 0 ? "transparent" : line.tone
                    font.family: "monospace"
                    font.pixelSize: 10
                }
                Text {
                    id: lineText
                    x: gutter.width + 6
                    width: line.width - x
                    text: line.text
                    textFormat: Text.PlainText
                    wrapMode: Text.WrapAnywhere
                    color: line.tone
                    font.family: "monospace"
                    font.pixelSize: 11
                }
            }
        }

        BusyIndicator {
            anchors.centerIn: parent
            running: diff.rows && !diff.rows.ready
            visible: running
            palette.dark: Theme.accent
        }
        Text {
            anchors.centerIn: parent
            visible: diff.rows && diff.rows.failed
            text: "The change is too large to compare line by line."
            textFormat: Text.PlainText
            color: Theme.secondaryText
            font.pixelSize: 11
        }
    }

    Rectangle {
        Layout.fillWidth: true
        implicitHeight: bar.implicitHeight + 16
        color: Theme.raisedSurface
        RowLayout {
            id: bar
            anchors.fill: parent
            anchors.leftMargin: 12
            anchors.rightMargin: 12
            anchors.topMargin: 8
            anchors.bottomMargin: 8
            spacing: 8
            Text {
                objectName: "diffPath"
                Layout.fillWidth: true
                text: diff.path
                textFormat: Text.PlainText
                color: Theme.secondaryText
                font.pixelSize: 11
                elide: Text.ElideMiddle
            }
            PaneButton {
                objectName: "rejectButton"
                text: "Reject"
                labelColor: Theme.standardRed
                onClicked: diff.rejected()
            }
            PaneButton {
                objectName: "acceptButton"
                text: "Accept"
                prominent: true
                onClicked: diff.accepted()
            }
        }
    }
}
