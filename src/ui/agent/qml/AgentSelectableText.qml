import QtQuick
import Quillmoor

// Conversation text the user can select and copy: plain, read-only, wrapped.
TextEdit {
    textFormat: TextEdit.PlainText
    readOnly: true
    selectByMouse: true
    wrapMode: TextEdit.Wrap
    color: Theme.primaryText
    selectionColor: Theme.accent
    selectedTextColor: Theme.primaryText
    font.pixelSize: 12
}
