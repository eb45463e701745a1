#include "tools/project/project_folder_watch.h"

#include "platform/logging.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

namespace qm {

FolderProblem folderProblemOf(const QString& path)
{
    const QFileInfo info(path);
    if (!info.exists())
        return FolderProblem::missing;
    if (!info.isDir())
        return FolderProblem::notAFolder;
    // Listing needs both: read for the names, execute to reach the entries.
    if (!info.isReadable() || !info.isExecutable())
        return FolderProblem::unreadable;
    return FolderProblem::none;
}

namespace project {

namespace {

// The folder (when it is one) and every existing folder above it, up to "/".
QStringList foldersToWatch(const QString& folder)
{
    QStringList folders;
    QString current = QDir::cleanPath(folder);
    if (QFileInfo(current).isDir())
        folders << current;
    for (;;) {
        const QString up = QFileInfo(current).absolutePath();
        if (up == current)
            break;
        current = up;
        if (QFileInfo(current).isDir())
            folders << current;
    }
    return folders;
}

} // namespace

ProjectFolderWatch::ProjectFolderWatch(QObject* parent)
    : QObject(parent)
{
    // Also called when the folder itself is deleted or moved (inotify's own-removal events).
    connect(&m_watcher, &QFileSystemWatcher::directoryChanged, this, &ProjectFolderWatch::recheck);
}

void ProjectFolderWatch::watch(const QString& folder)
{
    m_folder = folder;
    m_problem = folderProblemOf(folder);
    m_identity = folderIdentity(QFile::encodeName(folder));
    retarget(true);
}

void ProjectFolderWatch::stop()
{
    m_folder.clear();
    if (!m_watcher.directories().isEmpty())
        m_watcher.removePaths(m_watcher.directories());
}

void ProjectFolderWatch::recheck()
{
    if (m_folder.isEmpty())
        return;
    // Watches first, then the look: a folder that comes back in between is still seen.
    retarget(false);
    const FolderProblem problem = folderProblemOf(m_folder);
    const std::optional<FolderIdentity> identity = folderIdentity(QFile::encodeName(m_folder));
    if (problem == m_problem && identity == m_identity)
        return;
    m_problem = problem;
    m_identity = identity;
    // Another folder under the same path: the old watch follows the old inode.
    retarget(true);
    emit changed();
}

void ProjectFolderWatch::retarget(bool always)
{
    const QStringList wanted = foldersToWatch(m_folder);
    const QStringList watched = m_watcher.directories();
    if (!always && QSet<QString>(wanted.cbegin(), wanted.cend()) == QSet<QString>(watched.cbegin(), watched.cend()))
        return;
    if (!watched.isEmpty())
        m_watcher.removePaths(watched);
    const QStringList refused = m_watcher.addPaths(wanted);
    if (!refused.isEmpty())
        qCWarning(lcProject) << "cannot watch" << refused << "for changes of the project folder" << m_folder;
}

} // namespace project
} // namespace qm
