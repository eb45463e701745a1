import QtQuick
import QtWebEngine
import Quillmoor

// The rendered page of a local HTML or SVG file, loaded again after every file write. The page
// reads files in and below its folder only; it cannot take the view elsewhere or open windows.
// A folder, FIFO or device is not loaded, and a page whose renderer ended is not shown; the
// reason is shown instead.
Item {
    id: root
    property alias fileUrl: preview.url
    property alias reloadToken: preview.reloadToken

    WebPreviewModel {
        id: preview
        onLoadRequested: fileUrl => {
            if (web.url === fileUrl)
                web.reload()
            else
                web.url = fileUrl
        }
    }

    WebEngineView {
        id: web
        objectName: "webPreview"
        anchors.fill: parent
        visible: preview.problem.length === 0
        profile: preview.profile
        settings.localContentCanAccessRemoteUrls: true
        settings.javascriptCanOpenWindows: false

        onNavigationRequested: request => {
            if (!preview.allowsNavigation(request.url, request.isMainFrame))
                request.action = WebEngineNavigationRequest.IgnoreRequest
        }
        // Nothing opens: a page's new windows are refused by leaving the request unanswered.
        onNewWindowRequested: request => {}
        // A page that took all memory (or crashed) is said so; the rest of the window goes on.
        onRenderProcessTerminated: (terminationStatus, exitCode) => preview.rendererEnded(terminationStatus, exitCode)
    }

    // Tab and Shift+Tab go on to the window's next control instead of round the page.
    TabFocusExit { item: web }

    Rectangle {
        anchors.fill: parent
        visible: !web.visible
        color: Theme.panelBackground
        Text {
            objectName: "previewProblem"
            anchors.centerIn: parent
            width: Math.min(implicitWidth, parent.width - 24)
            text: preview.problem
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            color: Theme.secondaryText
            font.pixelSize: 12
        }
    }
}
