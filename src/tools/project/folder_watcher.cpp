#include "tools/project/folder_watcher.h"

#include "platform/logging.h"

#include <QFileInfo>
#include <QSet>

namespace qm::project {

FolderWatcher::FolderWatcher(std::chrono::milliseconds latency, QObject* parent)
    : QObject(parent)
{
    m_timer.setSingleShot(true);
    m_timer.setInterval(latency);
    connect(&m_timer, &QTimer::timeout, this, &FolderWatcher::changed);
    connect(&m_watcher, &QFileSystemWatcher::directoryChanged, this, &FolderWatcher::poke);
}

void FolderWatcher::poke()
{
    if (!m_timer.isActive())
        m_timer.start();
}

int FolderWatcher::setFolders(const QStringList& folders)
{
    const QStringList current = m_watcher.directories();
    const QSet<QString> wanted(folders.cbegin(), folders.cend());
    const QSet<QString> watched(current.cbegin(), current.cend());

    QStringList stale;
    for (const QString& folder : current)
        if (!wanted.contains(folder))
            stale.append(folder);
    if (!stale.isEmpty())
        m_watcher.removePaths(stale);

    QStringList added;
    for (const QString& folder : folders)
        if (!watched.contains(folder))
            added.append(folder);
    if (added.isEmpty()) {
        m_refusedCount = 0;
        return 0;
    }
    QStringList refused = m_watcher.addPaths(added);
    // A folder removed since the tree was built is no refusal: the next build leaves it out.
    refused.removeIf([](const QString& folder) { return !QFileInfo(folder).isDir(); });
    m_refusedCount = int(refused.size());
    if (!refused.isEmpty() && !m_reportedRefusal) {
        m_reportedRefusal = true;
        qCWarning(lcProject) << "Could not watch" << refused.size() << "of" << folders.size()
                             << "folders (the system's inotify watch limit may be reached); changes in them"
                             << "will show only after a change elsewhere. First refused:" << refused.first();
    }
    return int(m_watcher.directories().size() - (current.size() - stale.size()));
}

} // namespace qm::project
