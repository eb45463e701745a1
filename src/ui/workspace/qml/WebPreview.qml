import QtQuick
import QtWebEngine
import Quillmoor

// The rendered page of a local HTML or SVG file, loaded again after every file write. The page
// reads files in and below its folder only; it cannot take the view elsewhere or open windows.
WebEngineView {
    id: web
    property alias fileUrl: preview.url
    property alias reloadToken: preview.reloadToken

    objectName: "webPreview"
    profile: preview.profile
    settings.localContentCanAccessRemoteUrls: true
    settings.javascriptCanOpenWindows: false

    WebPreviewModel {
        id: preview
        onLoadRequested: fileUrl => {
            if (web.url === fileUrl)
                web.reload()
            else
                web.url = fileUrl
        }
    }

    onNavigationRequested: request => {
        if (!preview.allowsNavigation(request.url, request.isMainFrame))
            request.action = WebEngineNavigationRequest.IgnoreRequest
    }
    // Nothing opens: a page's new windows are refused by leaving the request unanswered.
    onNewWindowRequested: request => {}
}
