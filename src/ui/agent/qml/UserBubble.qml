import QtQuick
import Quillmoor

// The user's message at the right edge: attached images, then the text on the accent bubble.
Item {
    id: bubble
    property string text
    property var images: []
    // The transcript's selection and this text's key in it.
    property var selection: null
    property string selectionKey
    implicitHeight: column.implicitHeight

    Column {
        id: column
        anchors.right: parent.right
        spacing: 6

        Repeater {
            model: bubble.images
            Item {
                id: frame
                required property string modelData
                anchors.right: parent.right
                // Images that do not decode are left out.
                visible: picture.status === Image.Ready
                width: visible ? picture.width : 0
                height: visible ? picture.height : 0
                Image {
                    id: picture
                    asynchronous: true
                    cache: false
                    source: frame.modelData
                    sourceSize: Qt.size(440, 320)
                    readonly property real fit: implicitWidth > 0 && implicitHeight > 0
                        ? Math.min(1, 220 / implicitWidth, 160 / implicitHeight) : 0
                    width: implicitWidth * fit
                    height: implicitHeight * fit
                    fillMode: Image.PreserveAspectFit
                }
                Rectangle {
                    anchors.fill: picture
                    radius: 10
                    color: "transparent"
                    border.width: 1
                    border.color: Theme.divider
                }
            }
        }

        Rectangle {
            anchors.right: parent.right
            visible: bubble.text.length > 0
            radius: 12
            color: Theme.accent
            width: Math.min(220, label.implicitWidth + 20)
            height: label.implicitHeight + 14
            AgentSelectableText {
                id: label
                objectName: "userText"
                x: 10
                y: 7
                width: Math.min(200, implicitWidth)
                text: bubble.text
                selection: bubble.selection
                selectionKey: bubble.selectionKey
                selectionColor: Theme.raisedSurface
            }
        }
    }
}
