import QtQuick
import QtQuick.Layouts

// A read-only labelled value of a form: the label at the leading edge, the value at the trailing.
RowLayout {
    id: row
    property string label
    property string value

    SettingsStyle { id: look; systemPalette: row.palette }

    Text {
        text: row.label
        textFormat: Text.PlainText
        font.pixelSize: look.body
        color: look.primary
    }
    Item { Layout.fillWidth: true }
    Text {
        objectName: row.objectName + "Value"
        text: row.value
        textFormat: Text.PlainText
        font.pixelSize: look.body
        color: look.secondary
    }
}
