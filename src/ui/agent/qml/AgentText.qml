import QtQuick
import Quillmoor

// Text of the panel: always plain, never interpreted as markup.
Text {
    textFormat: Text.PlainText
    color: Theme.primaryText
    font.pixelSize: 12
}
