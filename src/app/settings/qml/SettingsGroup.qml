import QtQuick
import QtQuick.Layouts

// One section of a grouped form: an optional header, a framed column of rows, an optional footer.
ColumnLayout {
    id: group
    property string header: ""
    property string footer: ""
    default property alias rows: content.data

    spacing: 4
    SettingsStyle { id: look; systemPalette: group.palette }

    Text {
        visible: group.header.length > 0
        Layout.leftMargin: 6
        text: group.header
        textFormat: Text.PlainText
        font.pixelSize: look.caption
        font.weight: Font.DemiBold
        color: look.secondary
    }
    Rectangle {
        Layout.fillWidth: true
        implicitHeight: content.implicitHeight + 16
        radius: 6
        color: look.groupBackground
        border.color: look.groupBorder
        ColumnLayout {
            id: content
            x: 10
            y: 8
            width: parent.width - 20
            spacing: 6
        }
    }
    Text {
        visible: group.footer.length > 0
        Layout.fillWidth: true
        Layout.leftMargin: 6
        text: group.footer
        textFormat: Text.PlainText
        wrapMode: Text.WordWrap
        font.pixelSize: look.caption
        color: look.secondary
    }
}
