import QtQuick
import QtQuick.Layouts
import Quillmoor

// A one-pixel line between parts of a column (or, vertical, between parts of a row).
Rectangle {
    property bool vertical: false
    color: Theme.divider
    Layout.fillWidth: !vertical
    implicitHeight: vertical ? 0 : 1
    implicitWidth: vertical ? 1 : 0
}
