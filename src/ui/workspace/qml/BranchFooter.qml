import QtQuick
import QtQuick.Layouts
import Quillmoor

// The sidebar's footer: the checked-out git branch of the active session's project.
Rectangle {
    property string branch
    property bool hasBranch: false

    color: Theme.windowBackground
    implicitHeight: footerColumn.implicitHeight

    ColumnLayout {
        id: footerColumn
        anchors.left: parent.left
        anchors.right: parent.right
        spacing: 0
        PaneDivider {}
        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 14
            Layout.rightMargin: 14
            Layout.topMargin: 9
            Layout.bottomMargin: 9
            spacing: 6
            Icon {
                symbol: "arrow.triangle.branch"
                color: Theme.secondaryText
                size: 10
            }
            Text {
                objectName: "branchText"
                Layout.fillWidth: true
                text: hasBranch ? branch : "no repository"
                textFormat: Text.PlainText
                color: hasBranch ? Theme.secondaryText : Theme.tertiaryText
                font.pixelSize: 10
                elide: Text.ElideRight
                maximumLineCount: 1
            }
        }
    }
}
