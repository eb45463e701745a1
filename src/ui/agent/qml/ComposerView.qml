import QtQuick
import Quillmoor
import QtQuick.Controls
import Qt.labs.platform as Platform
import QtQuick.Layouts

// Where the user writes: attached images, the text editor and the send/stop button. Images come
// from the chooser, a drop or a paste; the rules live in the ComposerModel.
Item {
    id: root
    property var composer
    implicitHeight: column.implicitHeight + 16

    function focusEditor() {
        editor.forceActiveFocus()
    }

    Rectangle {
        anchors.fill: parent
        color: Theme.raisedSurface
    }

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.leftMargin: 10
        anchors.rightMargin: 10
        anchors.topMargin: 8
        anchors.bottomMargin: 8
        spacing: 6

        ListView {
            id: strip
            objectName: "attachmentStrip"
            visible: root.composer.attachments.count > 0
            Layout.fillWidth: true
            Layout.preferredHeight: visible ? 56 : 0
            orientation: ListView.Horizontal
            spacing: 6
            clip: true
            model: root.composer.attachments
            delegate: Item {
                required property int index
                required property string thumbnail
                width: 54
                height: 56
                Image {
                    x: 0
                    y: 6
                    width: 48
                    height: 48
                    source: thumbnail
                    fillMode: Image.PreserveAspectCrop
                }
                Rectangle {
                    x: 0
                    y: 6
                    width: 48
                    height: 48
                    radius: 8
                    color: "transparent"
                    border.width: 1
                    border.color: Theme.divider
                }
                AgentIconButton {
                    objectName: "removeAttachment"
                    x: 48 + 5 - width / 2 - 2
                    y: 0
                    iconName: "xmark.circle.fill"
                    iconColor: Theme.primaryText
                    iconSize: 13
                    implicitWidth: 15
                    implicitHeight: 15
                    tooltip: "Remove"
                    background: Rectangle { radius: width / 2; color: Theme.raisedSurface }
                    onClicked: root.composer.removeAttachment(index)
                }
            }
        }

        // A large paste waits here rather than in the editor; it is sent after the typed text.
        Rectangle {
            objectName: "pastedText"
            visible: root.composer.pastedTextLabel.length > 0
            Layout.preferredWidth: pastedRow.implicitWidth + 16
            Layout.maximumWidth: parent.width
            Layout.preferredHeight: visible ? 26 : 0
            radius: 6
            color: Theme.panelBackground
            border.width: 1
            border.color: Theme.divider
            RowLayout {
                id: pastedRow
                anchors.fill: parent
                anchors.leftMargin: 8
                anchors.rightMargin: 4
                spacing: 6
                Icon {
                    symbol: "doc.text"
                    color: Theme.secondaryText
                    size: 11
                }
                AgentText {
                    objectName: "pastedTextLabel"
                    text: root.composer.pastedTextLabel
                    color: Theme.primaryText
                    font.pixelSize: 11
                    elide: Text.ElideRight
                    Layout.fillWidth: true
                }
                AgentIconButton {
                    objectName: "removePastedText"
                    iconName: "xmark.circle.fill"
                    iconColor: Theme.secondaryText
                    iconSize: 13
                    implicitWidth: 18
                    implicitHeight: 18
                    tooltip: "Remove"
                    onClicked: root.composer.removePastedText()
                }
            }
        }

        ScrollView {
            id: editorScroll
            Layout.fillWidth: true
            Layout.preferredHeight: Math.max(36, Math.min(120, editor.implicitHeight))
            ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
            TextArea {
                id: editor
                objectName: "composerEditor"
                textFormat: TextEdit.PlainText
                wrapMode: TextEdit.Wrap
                enabled: root.composer.editorEnabled
                text: root.composer.text
                onTextChanged: if (text !== root.composer.text) root.composer.text = text
                color: Theme.primaryText
                selectionColor: Theme.accent
                selectedTextColor: Theme.primaryText
                font.pixelSize: 12
                leftPadding: 4
                rightPadding: 4
                topPadding: 8
                bottomPadding: 8
                background: null
                Keys.onPressed: event => {
                    if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
                        event.accepted = root.composer.handleReturnKey(event.modifiers)
                    } else if (event.matches(StandardKey.Copy)) {
                        // Nothing selected here: the transcript's selection is copied.
                        event.accepted = root.composer.copyTranscriptSelection(editor.selectedText.length > 0)
                    } else if (event.matches(StandardKey.Paste)) {
                        event.accepted = root.composer.pasteImages() || root.composer.pasteLargeText()
                    } else {
                        event.accepted = false
                    }
                }
                // Tab moves the keyboard on instead of typing a tab, so it never gets caught here.
                Keys.onTabPressed: event => leave(event, true)
                Keys.onBacktabPressed: event => leave(event, false)
                function leave(event, forward) {
                    const next = nextItemInFocusChain(forward)
                    if (next && next !== editor)
                        next.forceActiveFocus(forward ? Qt.TabFocusReason : Qt.BacktabFocusReason)
                    event.accepted = true
                }
                // The middle button pastes the primary selection; a large one waits beside the
                // editor like any large paste, a smaller one goes on to the editor.
                MouseArea {
                    anchors.fill: parent
                    acceptedButtons: Qt.MiddleButton
                    cursorShape: Qt.IBeamCursor
                    onPressed: mouse => { mouse.accepted = root.composer.pasteLargeSelection() }
                }
                AgentText {
                    objectName: "composerPlaceholder"
                    x: 4
                    y: 8
                    visible: root.composer.placeholderVisible
                    text: root.composer.placeholder
                    color: Theme.secondaryText
                    font.pixelSize: 12
                }
            }
        }

        RowLayout {
            spacing: 8
            Layout.fillWidth: true
            // The tooltip sits on a frame around the button, so it also shows while the button
            // is disabled and names why.
            Item {
                objectName: "attachFrame"
                implicitWidth: 26
                implicitHeight: 26
                AgentIconButton {
                    objectName: "attachButton"
                    anchors.fill: parent
                    iconName: "paperclip"
                    iconColor: root.composer.attachColor
                    iconSize: 13
                    enabled: root.composer.attachEnabled
                    onClicked: {
                        chooser.folder = ImageChooserFolder.startFolder()
                        chooser.open()
                    }
                }
                HoverHandler { id: attachHover }
                AgentPlainToolTip {
                    visible: attachHover.hovered
                    text: root.composer.attachTooltip
                }
            }
            Item { Layout.fillWidth: true }
            Button {
                id: sendButton
                objectName: "sendButton"
                implicitWidth: 26
                implicitHeight: 26
                padding: 0
                enabled: root.composer.sendEnabled
                Accessible.name: root.composer.sendSymbol === "stop.fill" ? "Stop" : "Send"
                contentItem: Item {
                    Icon {
                        anchors.centerIn: parent
                        symbol: root.composer.sendSymbol
                        color: Theme.primaryText
                        size: 12
                    }
                }
                background: Rectangle {
                    radius: 6
                    color: root.composer.sendColor
                    opacity: sendButton.enabled ? 1.0 : 0.4
                }
                onClicked: root.composer.sendOrStop()
            }
        }
    }

    // Images (files or image data) are attached; text goes into the editor where it is dropped,
    // or, when large, waits beside it like a large paste.
    DropArea {
        id: dropArea
        objectName: "composerDropArea"
        property bool carriesImages: false
        anchors.fill: parent
        function hasImages(drag) {
            return drag.hasUrls || drag.formats.some(format => format.startsWith("image/"))
        }
        onEntered: drag => {
            carriesImages = root.composer.acceptsImages && hasImages(drag)
            drag.accepted = carriesImages || (drag.hasText && editor.enabled)
        }
        onDropped: drop => {
            if (root.composer.acceptsImages && hasImages(drop)) {
                let data = []
                for (const format of drop.formats) {
                    if (format.startsWith("image/")) {
                        data.push(drop.getDataAsArrayBuffer(format))
                        break
                    }
                }
                if (root.composer.dropImages(drop.urls, data))
                    drop.accept(Qt.CopyAction)
                else
                    drop.accepted = false
            } else if (drop.hasText && editor.enabled) {
                const text = drop.text
                if (!root.composer.dropLargeText(text)) {
                    const at = editor.mapFromItem(dropArea, drop.x, drop.y)
                    editor.insert(editor.positionAt(at.x, at.y), text)
                }
                drop.accept(Qt.CopyAction)
            } else {
                drop.accepted = false
            }
        }
    }

    // The drop highlight: a dashed outline over a faint accent tint.
    Item {
        objectName: "dropHighlight"
        anchors.fill: parent
        visible: dropArea.containsDrag && dropArea.carriesImages
        Rectangle {
            anchors.fill: parent
            color: Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.08)
        }
        Canvas {
            anchors.fill: parent
            onPaint: {
                const ctx = getContext("2d")
                ctx.clearRect(0, 0, width, height)
                ctx.strokeStyle = Theme.accent
                ctx.lineWidth = 2
                ctx.setLineDash([3, 3])
                ctx.beginPath()
                ctx.roundedRect(1, 1, width - 2, height - 2, 10, 10)
                ctx.stroke()
            }
        }
        AgentText {
            anchors.centerIn: parent
            text: "Drop image to attach"
            color: Theme.secondaryText
        }
    }

    // The platform's own chooser, else Qt's widget one: both take several files at once, which
    // the Qt Quick fallback of QtQuick.Dialogs cannot.
    Platform.FileDialog {
        id: chooser
        title: "Attach images"
        fileMode: Platform.FileDialog.OpenFiles
        nameFilters: ["Images (*.png *.jpg *.jpeg *.gif *.bmp *.webp *.tif *.tiff *.svg *.ico)"]
        onAccepted: {
            ImageChooserFolder.remember(files)
            root.composer.addChosenFiles(files)
        }
    }
}
