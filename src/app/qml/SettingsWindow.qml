import QtQuick
import QtQuick.Controls

// The settings window (empty until the settings window lands). showSettings() opens it.
Window {
    id: settings
    title: "Settings"
    width: 560
    height: 460
    minimumWidth: 560
    maximumWidth: 560
    minimumHeight: 460
    maximumHeight: 460
    color: palette.window

    function showSettings() {
        show()
        raise()
        requestActivate()
    }
}
