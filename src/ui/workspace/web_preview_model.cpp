/*
 * Decides when a web view loads a local page and what it may navigate to. Changes of URL or reload
 * token lead to loadIfNeeded(), which waits for the component to be complete, refuses what is not
 * a file, registers the page with the request guard and then emits loadRequested(). The same guard
 * intercepts the requests of the profile and answers allowsNavigation().
 */
#include "ui/workspace/web_preview_model.h"

#include "tools/file_access.h"
#include "tools/preview/folder_request_guard.h"

#include <QQuickWebEngineProfile>

namespace qm {
namespace {

// Why a file cannot be loaded as a page; empty for a regular file, and for a missing one (the
// engine says so itself).
QString pageProblem(const QString& path)
{
    switch (pathKind(path)) {
    case PathKind::folder:
        return QStringLiteral("Not shown: this is a folder, not a file.");
    case PathKind::other:
        return QStringLiteral("Not shown: this is not a regular file (it may be a FIFO, a device or a socket).");
    case PathKind::file:
    case PathKind::missing:
        break;
    }
    return {};
}

} // namespace

WebPreviewModel::WebPreviewModel(QObject* parent)
    : QObject(parent)
    , m_guard(std::make_unique<FolderRequestGuard>())
{
}

WebPreviewModel::~WebPreviewModel()
{
    // The profile outlives this object until the event loop deletes it, while m_guard goes with
    // the model; the interceptor is detached so that the profile keeps no dangling pointer to it.
    if (m_profile) {
        // Pages of a view that goes away with this model are deleted first.
        m_profile->setUrlRequestInterceptor(nullptr);
        m_profile.release()->deleteLater();
    }
}

QQuickWebEngineProfile* WebPreviewModel::profile()
{
    if (!m_profile) {
        // Made on first use, and set up fully before the caller gets it, so no page runs in it
        // without the guard.
        m_profile = std::make_unique<QQuickWebEngineProfile>();
        m_profile->setOffTheRecord(true);
        m_profile->setUrlRequestInterceptor(m_guard.get());
    }
    return m_profile.get();
}

void WebPreviewModel::setUrl(const QUrl& url)
{
    if (url == m_url)
        return;
    m_url = url;
    emit urlChanged();
    loadIfNeeded();
}

void WebPreviewModel::setReloadToken(qint64 token)
{
    if (token == m_reloadToken)
        return;
    m_reloadToken = token;
    emit reloadTokenChanged();
    loadIfNeeded();
}

bool WebPreviewModel::allowsNavigation(const QUrl& url, bool isMainFrame) const
{
    if (!isMainFrame)
        return true;
    return url.isLocalFile() && m_guard->allows(url);
}

void WebPreviewModel::rendererEnded(int status, int exitCode)
{
    // The values of QWebEnginePage::RenderProcessTerminationStatus, shared by the QML view.
    constexpr int kCrashed = 2;
    constexpr int kKilled = 3;
    const QString what = status == kCrashed  ? QStringLiteral("The page crashed (it may have run out of memory).")
                         : status == kKilled ? QStringLiteral("The page was stopped by the system (it may have run "
                                                              "out of memory).")
                                             : QStringLiteral("The page stopped unexpectedly (exit code %1).").arg(exitCode);
    // The last URL and token stay recorded, so the page is not reloaded at once; a new token or
    // URL loads it and replaces this message.
    setProblem(what + QStringLiteral(" It loads again after the next change to a file."));
}

void WebPreviewModel::componentComplete()
{
    // Setters called before this point just store their values, so the initial URL and token cause
    // one load together.
    m_complete = true;
    loadIfNeeded();
}

void WebPreviewModel::loadIfNeeded()
{
    if (!m_complete || m_url.isEmpty())
        return;
    if (m_loadedOnce && m_lastUrl == m_url && m_lastToken == m_reloadToken)
        return;
    // Recorded before the check below, so a refused path is looked at again when the URL or token
    // changes, not on each call.
    m_loadedOnce = true;
    m_lastUrl = m_url;
    m_lastToken = m_reloadToken;
    setProblem(pageProblem(m_url.toLocalFile()));
    if (!m_problem.isEmpty())
        return;
    // The guard must know the page before the signal, because a view that starts loading in its
    // handler is checked against it.
    m_guard->allowPage(m_url);
    emit loadRequested(m_url);
}

void WebPreviewModel::setProblem(const QString& problem)
{
    if (problem == m_problem)
        return;
    m_problem = problem;
    emit problemChanged();
}

} // namespace qm
