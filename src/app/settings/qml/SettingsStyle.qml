import QtQuick
import Quillmoor as App

// Font sizes and the system palette's semantic colours of the settings window. One per view file.
QtObject {
    // Set to the window's palette.
    property var systemPalette

    readonly property int body: 13
    readonly property int callout: 12
    readonly property int caption: 11
    readonly property int caption2: 10

    readonly property color primary: systemPalette.windowText
    readonly property color secondary: systemPalette.placeholderText
    readonly property color tertiary: systemPalette.mid
    readonly property color accent: systemPalette.highlight
    readonly property color groupBackground: systemPalette.base
    readonly property color groupBorder: systemPalette.midlight
    // The application's standard marks.
    readonly property color orange: App.Theme.standardOrange
    readonly property color green: App.Theme.standardGreen
    readonly property color red: App.Theme.standardRed
}
