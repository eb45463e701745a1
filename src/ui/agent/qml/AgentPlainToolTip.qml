import QtQuick
import QtQuick.Controls

// A tooltip whose text may hold a model's or a server's words: always plain text.
ToolTip {
    id: tip
    delay: 500
    contentItem: Text {
        text: tip.text
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font: tip.font
        color: tip.palette.toolTipText
    }
}
