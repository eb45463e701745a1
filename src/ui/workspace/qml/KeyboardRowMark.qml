import QtQuick
import Quillmoor

// The outline of the list row the keyboard is on.
Rectangle {
    objectName: "keyboardRowMark"
    radius: 5
    color: "transparent"
    border.width: 1
    border.color: Theme.accent
}
