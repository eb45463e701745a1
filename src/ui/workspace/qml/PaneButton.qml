import QtQuick
import QtQuick.Controls
import Quillmoor

// A small button of the sidebar and the workspace: bordered, or prominent (filled with `tint`).
Button {
    id: control
    property bool prominent: false
    property color tint: Theme.accent
    property color labelColor: prominent ? Theme.primaryText : Theme.primaryText

    font.pixelSize: 11
    leftPadding: 10
    rightPadding: 10
    topPadding: 3
    bottomPadding: 3
    contentItem: Text {
        text: control.text
        textFormat: Text.PlainText
        font: control.font
        color: control.labelColor
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
    background: Rectangle {
        implicitHeight: 22
        radius: 5
        color: control.prominent ? (control.down ? Qt.darker(control.tint, 1.2) : control.tint)
                                 : (control.down ? Theme.divider : Theme.raisedSurface)
        border.width: control.prominent ? 0 : 1
        border.color: Theme.divider
    }
    FocusRing { ringColor: control.prominent ? Theme.primaryText : Theme.accent }
}
