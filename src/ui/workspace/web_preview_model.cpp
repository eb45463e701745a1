#include "ui/workspace/web_preview_model.h"

#include "tools/preview/folder_request_guard.h"

#include <QQuickWebEngineProfile>

namespace qm {

WebPreviewModel::WebPreviewModel(QObject* parent)
    : QObject(parent)
    , m_guard(std::make_unique<FolderRequestGuard>())
{
}

WebPreviewModel::~WebPreviewModel()
{
    if (m_profile) {
        // Pages of a view that goes away with this model are deleted first.
        m_profile->setUrlRequestInterceptor(nullptr);
        m_profile.release()->deleteLater();
    }
}

QQuickWebEngineProfile* WebPreviewModel::profile()
{
    if (!m_profile) {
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

void WebPreviewModel::componentComplete()
{
    m_complete = true;
    loadIfNeeded();
}

void WebPreviewModel::loadIfNeeded()
{
    if (!m_complete || m_url.isEmpty())
        return;
    if (m_loadedOnce && m_lastUrl == m_url && m_lastToken == m_reloadToken)
        return;
    m_loadedOnce = true;
    m_lastUrl = m_url;
    m_lastToken = m_reloadToken;
    m_guard->allowPage(m_url);
    emit loadRequested(m_url);
}

} // namespace qm
