import QtQuick
import Quillmoor

// Conversation text the user can select and copy: plain, read-only, wrapped. Given the
// transcript's `selection` and a key that stays the same when the text is made again, its
// selection outlives the item (a long reply makes its text items only near the visible part):
// it is reported there and taken back when the item is made, and a selection made in another
// text of the transcript clears this one.
TextEdit {
    id: edit
    property var selection: null
    property string selectionKey
    readonly property bool keepsSelection: selection !== null && selectionKey.length > 0

    textFormat: TextEdit.PlainText
    readOnly: true
    selectByMouse: true
    persistentSelection: keepsSelection
    wrapMode: TextEdit.Wrap
    color: Theme.primaryText
    selectionColor: Theme.accent
    selectedTextColor: Theme.primaryText
    font.pixelSize: 12

    function takeSelection() {
        if (!keepsSelection)
            return
        if (selection.key !== selectionKey) {
            if (selectionStart !== selectionEnd)
                deselect()
        } else if (selectionStart !== selection.start || selectionEnd !== selection.end) {
            select(Math.min(selection.start, length), Math.min(selection.end, length))
        }
    }
    onSelectedTextChanged: {
        if (keepsSelection)
            selection.select(selectionKey, selectionStart, selectionEnd, selectedText)
    }
    // A click into this text ends a selection made elsewhere.
    onActiveFocusChanged: {
        if (activeFocus && keepsSelection && selection.key !== selectionKey)
            selection.clear()
    }
    Connections {
        target: edit.keepsSelection ? edit.selection : null
        function onChanged() { edit.takeSelection() }
    }
    Component.onCompleted: takeSelection()
}
