import QtQuick
import Quillmoor

// A long text laid out block by block. Only the blocks within a screen of the visible part of
// `viewport` are made (in the background after the first few, unless `makeAtOnce`); the others
// keep the height they had, or an estimate until they were first laid out, so a long reply costs
// what is on screen. Blocks added later (the streaming bubble's settled blocks) are placed by
// their estimate and made when they turn out to be near the visible part.
Column {
    id: blocks
    // The blocks: a list of texts, or a list model with one role.
    property var texts: []
    property string textName
    property color textColor: Theme.primaryText
    property int pixelSize: 12
    // The view the blocks scroll in; without one every block is made.
    property Flickable viewport: null
    property bool makeAtOnce: false
    // The transcript's selection and the key prefix of these blocks (see AgentSelectableText).
    property var selection: null
    property string selectionKey
    property int firstMade: 0
    property int lastMade: viewport ? 3 : Number.MAX_SAFE_INTEGER
    readonly property alias count: slots.count

    // Finds the blocks near the visible part of the viewport.
    function updateMade() {
        if (!viewport || !visible)
            return
        blocks.forceLayout()
        const top = blocks.mapToItem(viewport, 0, 0).y
        const reach = viewport.height
        // The blocks lie top to bottom: the first one whose bottom reaches the near area.
        let low = 0
        let high = slots.count
        while (low < high) {
            const middle = (low + high) >> 1
            const slot = slots.itemAt(middle)
            if (slot && top + slot.y + slot.height < -reach)
                low = middle + 1
            else
                high = middle
        }
        let first = -1
        let last = -1
        for (let i = low; i < slots.count; ++i) {
            const slot = slots.itemAt(i)
            if (!slot)
                continue
            const y = top + slot.y
            if (y + slot.height < -reach || y > viewport.height + reach)
                break
            if (first < 0)
                first = i
            last = i
        }
        firstMade = first
        lastMade = last
    }
    // Later in this turn of the event loop; the timer goes with the blocks, so a list that is
    // let go meanwhile is never called.
    function scheduleUpdate() { later.start() }
    Timer {
        id: later
        interval: 0
        onTriggered: blocks.updateMade()
    }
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
        onItemAdded: blocks.scheduleUpdate()
        // One item per block while it is not made: the loader alone.
        Loader {
            id: slot
            required property string modelData
            required property int index
            // The line break that ends a block is the break to the next block: laid out, it
            // would add an empty line between them.
            readonly property string shownText: modelData.endsWith("\n") ? modelData.slice(0, -1) : modelData
            width: blocks.width
            // Until the block is laid out: its line breaks, or its characters at about 0.55 of
            // the font size each, whichever makes more lines.
            property real laidOutHeight: {
                const perLine = Math.max(20, Math.floor(width / (blocks.pixelSize * 0.55)))
                const breaks = (shownText.match(/\n/g) || []).length
                const lines = Math.max(breaks + 1, Math.ceil(shownText.length / perLine))
                return lines * Math.ceil(blocks.pixelSize * 1.35)
            }
            height: item ? item.implicitHeight : laidOutHeight
            active: index >= blocks.firstMade && index <= blocks.lastMade
            asynchronous: index >= 2 && !blocks.makeAtOnce
            sourceComponent: AgentSelectableText {
                objectName: blocks.textName
                text: slot.shownText
                color: blocks.textColor
                font.pixelSize: blocks.pixelSize
                selection: blocks.selection
                selectionKey: blocks.selectionKey.length > 0 ? blocks.selectionKey + slot.index : ""
                onImplicitHeightChanged: slot.laidOutHeight = implicitHeight
            }
        }
    }
}
