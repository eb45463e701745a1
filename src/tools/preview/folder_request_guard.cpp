/*
 * Decides which local files a checked page may load. allowPage stores the page and its resolved
 * folder, and interceptRequest asks allows about each request, blocking those it refuses. Both
 * stored values change together under the mutex.
 */
#include "tools/preview/folder_request_guard.h"

#include "platform/logging.h"
#include "tools/file_access.h"

#include <QDir>
#include <QFileInfo>

namespace qm {
namespace {

// The path with symbolic links resolved as far as it exists; the rest is only cleaned.
QString resolvedPath(const QString& path)
{
    const QString clean = QDir::cleanPath(path);
    QString existing = clean;
    QString rest;
    // Moves missing trailing parts into rest: for /p/link/new.png with only /p/link present, the
    // link is resolved and /new.png is put back.
    while (!existing.isEmpty() && !QFileInfo::exists(existing)) {
        const qsizetype slash = existing.lastIndexOf(QLatin1Char('/'));
        if (slash <= 0)
            return clean;
        rest = existing.mid(slash) + rest;
        existing = existing.left(slash);
    }
    return QFileInfo(existing).canonicalFilePath() + rest;
}

} // namespace

void FolderRequestGuard::allowPage(const QUrl& page)
{
    // Resolved before locking, so slow file access never holds up other threads.
    const QString folder = page.isLocalFile() ? resolvedPath(QFileInfo(page.toLocalFile()).absolutePath()) : QString();
    const QMutexLocker lock(&m_mutex);
    m_page = page;
    m_folder = folder;
}

bool FolderRequestGuard::allows(const QUrl& url) const
{
    if (!url.isLocalFile())
        return true;
    // A FIFO, device or socket would keep the engine waiting or reading for ever.
    if (pathKind(url.toLocalFile()) == PathKind::other)
        return false;
    const QString path = resolvedPath(url.toLocalFile());
    const QMutexLocker lock(&m_mutex);
    if (url.adjusted(QUrl::RemoveFragment | QUrl::RemoveQuery) == m_page)
        return true;
    if (m_folder.isEmpty())
        return false;
    // The closing slash keeps /a/site from also admitting /a/site2. A root folder already has one.
    const QString prefix = m_folder.endsWith(QLatin1Char('/')) ? m_folder : m_folder + QLatin1Char('/');
    return path == m_folder || path.startsWith(prefix);
}

void FolderRequestGuard::interceptRequest(QWebEngineUrlRequestInfo& info)
{
    if (allows(info.requestUrl()))
        return;
    qCInfo(lcPreviewProbe) << "refused a file outside the page's folder, or not a regular file:" << info.requestUrl().toString();
    info.block(true);
}

} // namespace qm
