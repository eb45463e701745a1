import QtQuick
import Quillmoor

// A ring around a control while the keyboard is on it (not after a click), for the styles whose
// own focus mark is too faint to find.
Rectangle {
    property Item control: parent
    property color ringColor: Theme.accent
    // For items that are not controls: bind to their activeFocus.
    property bool shown: control !== null && control.visualFocus === true
    anchors.fill: parent
    anchors.margins: -2
    radius: 4
    color: "transparent"
    border.width: 2
    border.color: ringColor
    visible: shown
}
