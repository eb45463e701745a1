import QtQuick
import Quillmoor

// A long text laid out block by block. Only the blocks within a screen of the visible part of
// `viewport` are made (in the background after the first few); the others keep the height they
// had, or an estimate until they were first laid out, so a long reply costs what is on screen.
Column {
    id: blocks
    property var texts: []
    property string textName
    property color textColor: Theme.primaryText
    property int pixelSize: 12
    // The view the blocks scroll in; without one every block is made.
    property Flickable viewport: null
    property int firstMade: 0
    property int lastMade: viewport ? 3 : texts.length - 1

    // Finds the blocks near the visible part of the viewport.
    function updateMade() {
        if (!viewport || !visible)
            return
        blocks.forceLayout()
        const top = blocks.mapToItem(viewport, 0, 0).y
        const reach = viewport.height
        let first = -1
        let last = -1
        for (let i = 0; i < slots.count; ++i) {
            const slot = slots.itemAt(i)
            if (!slot)
                continue
            const y = top + slot.y
            if (y + slot.height >= -reach && y <= viewport.height + reach) {
                if (first < 0)
                    first = i
                last = i
            } else if (first >= 0) {
                break
            }
        }
        firstMade = first
        lastMade = last
    }
    function scheduleUpdate() { Qt.callLater(blocks.updateMade) }
    Connections {
        target: blocks.viewport
        function onContentYChanged() { blocks.updateMade() }
        function onHeightChanged() { blocks.scheduleUpdate() }
        function onContentHeightChanged() { blocks.scheduleUpdate() }
    }
    onTextsChanged: scheduleUpdate()
    onVisibleChanged: scheduleUpdate()
    Component.onCompleted: scheduleUpdate()

    Repeater {
        id: slots
        model: blocks.texts
        Item {
            id: slot
            required property string modelData
            required property int index
            width: blocks.width
            // Until the block is laid out: its line breaks, or its characters at about 0.55 of
            // the font size each, whichever makes more lines.
            property real laidOutHeight: {
                const perLine = Math.max(20, Math.floor(width / (blocks.pixelSize * 0.55)))
                const breaks = (modelData.match(/\n/g) || []).length
                const lines = Math.max(breaks + 1, Math.ceil(modelData.length / perLine))
                return lines * Math.ceil(blocks.pixelSize * 1.35)
            }
            height: loader.item ? loader.item.height : laidOutHeight
            Loader {
                id: loader
                width: slot.width
                active: slot.index >= blocks.firstMade && slot.index <= blocks.lastMade
                asynchronous: slot.index >= 2
                sourceComponent: AgentSelectableText {
                    objectName: blocks.textName
                    width: loader.width
                    text: slot.modelData
                    color: blocks.textColor
                    font.pixelSize: blocks.pixelSize
                    onHeightChanged: slot.laidOutHeight = height
                }
            }
        }
    }
}
