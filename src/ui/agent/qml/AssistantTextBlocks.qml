import QtQuick
import Quillmoor

// A long text laid out block by block; blocks after the first few are made in the background,
// so a long text never holds up a frame.
Column {
    id: blocks
    property var texts: []
    property string textName
    property color textColor: Theme.primaryText
    property int pixelSize: 12

    Repeater {
        model: blocks.texts
        Loader {
            id: blockLoader
            required property string modelData
            required property int index
            width: blocks.width
            asynchronous: index >= 2
            sourceComponent: AgentSelectableText {
                objectName: blocks.textName
                width: blockLoader.width
                text: blockLoader.modelData
                color: blocks.textColor
                font.pixelSize: blocks.pixelSize
            }
        }
    }
}
