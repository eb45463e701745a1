import QtQuick
import QtQuick.Layouts
import Quillmoor

// The two-segment Code/Preview switch.
Rectangle {
    id: control
    property int mode: CodeViewModel.Code
    signal modeChosen(int mode)

    implicitHeight: 22
    radius: 5
    color: Theme.panelBackground
    border.width: 1
    border.color: Theme.divider

    // The keyboard: Tab reaches the switch; Left shows Code, Right Preview, Space and Return swap.
    activeFocusOnTab: true
    Keys.onPressed: event => {
        if (event.key === Qt.Key_Left)
            control.modeChosen(CodeViewModel.Code)
        else if (event.key === Qt.Key_Right)
            control.modeChosen(CodeViewModel.Preview)
        else if (event.key === Qt.Key_Space || event.key === Qt.Key_Return || event.key === Qt.Key_Enter)
            control.modeChosen(control.mode === CodeViewModel.Code ? CodeViewModel.Preview : CodeViewModel.Code)
        else
            return
        event.accepted = true
    }
    FocusRing { shown: control.activeFocus }

    RowLayout {
        anchors.fill: parent
        anchors.margins: 2
        spacing: 2
        Repeater {
            model: [{ label: "Code", value: CodeViewModel.Code }, { label: "Preview", value: CodeViewModel.Preview }]
            delegate: Rectangle {
                required property var modelData
                objectName: "modeSegment:" + modelData.label
                Layout.fillWidth: true
                Layout.fillHeight: true
                radius: 4
                color: control.mode === modelData.value ? Theme.divider : "transparent"
                Text {
                    anchors.centerIn: parent
                    text: modelData.label
                    textFormat: Text.PlainText
                    color: Theme.primaryText
                    font.pixelSize: 11
                }
                MouseArea {
                    anchors.fill: parent
                    onClicked: control.modeChosen(modelData.value)
                }
            }
        }
    }
}
