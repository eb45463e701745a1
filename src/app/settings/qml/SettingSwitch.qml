import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A switch bound to one boolean property of `target`: a change is written there, and the switch
// keeps following the property afterwards (also when it changes elsewhere).
Switch {
    id: settingSwitch
    property QtObject target
    property string field

    Layout.fillWidth: true
    font.pixelSize: 13
    checked: target ? target[field] : false
    onToggled: {
        target[field] = checked
        checked = Qt.binding(() => settingSwitch.target ? settingSwitch.target[settingSwitch.field] : false)
    }
    FocusRing { ringColor: settingSwitch.palette.highlight }
}
