import QtQuick
import Quillmoor

// Conversation text the user can select and copy: plain, read-only, wrapped.
TextEdit {
    textFormat: TextEdit.PlainText
    readOnly: true
    selectByMouse: true
    wrapMode: TextEdit.Wrap
    color: Palette.primaryText
    selectionColor: Palette.accent
    selectedTextColor: Palette.primaryText
    font.pixelSize: 12
}
