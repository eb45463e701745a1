import QtQuick
import Quillmoor

// The one-letter git state of a file: "M", "A", "D" or "?".
Text {
    property string status
    width: 12
    horizontalAlignment: Text.AlignHCenter
    text: status
    textFormat: Text.PlainText
    font.pixelSize: 9
    font.weight: Font.DemiBold
    color: status === "M" ? Theme.standardOrange
         : status === "A" ? Theme.success
         : status === "D" ? Theme.standardRed
         : Theme.secondaryText
}
