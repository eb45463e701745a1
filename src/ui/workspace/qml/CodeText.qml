import QtQuick
import QtQuick.Controls
import Quillmoor

// A text in pieces of whole lines, laid out only where visible; scrolls both ways, no wrapping.
// Each piece can be selected and copied.
ListView {
    id: list
    property TextBlocksModel blocks

    objectName: "codeText"
    model: blocks
    clip: true
    topMargin: 12
    bottomMargin: 12
    boundsBehavior: Flickable.StopAtBounds
    flickableDirection: Flickable.HorizontalAndVerticalFlick
    contentWidth: Math.max(width, (blocks ? blocks.columns : 0) * metrics.advanceWidth("M") + 24)
    ScrollBar.vertical: ScrollBar {}
    ScrollBar.horizontal: ScrollBar {}

    FontMetrics {
        id: metrics
        font.family: "monospace"
        font.pixelSize: 11
    }

    delegate: Item {
        id: piece
        required property string text
        width: list.contentWidth
        height: pieceText.implicitHeight
        TextEdit {
            id: pieceText
            x: 12
            width: piece.width - 24
            text: piece.text
            textFormat: TextEdit.PlainText
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.NoWrap
            color: Theme.primaryText
            selectionColor: Theme.accent
            selectedTextColor: Theme.primaryText
            font: metrics.font
            tabStopDistance: metrics.advanceWidth("M") * 8
        }
    }
}
