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
    connect(&m_watches, &FolderWatchSet::changed, this, &FolderWatcher::poke);
}

void FolderWatcher::poke()
{
    if (!m_timer.isActive())
        m_timer.start();
}

int FolderWatcher::setFolders(const QStringList& folders)
{
    const QSet<QString> wanted(folders.cbegin(), folders.cend());
    for (const QString& folder : m_watches.folders())
        if (!wanted.contains(folder))
            m_watches.remove(folder);

    int added = 0;
    QStringList refused;
    for (const QString& folder : folders) {
        if (m_watches.contains(folder))
            continue;
        if (m_watches.add(folder))
            ++added;
        else
            refused.append(folder);
    }
    // A folder removed since the tree was built is no refusal: the next build leaves it out.
    refused.removeIf([](const QString& folder) { return !QFileInfo(folder).isDir(); });
    m_refusedCount = int(refused.size());
    if (!refused.isEmpty() && !m_reportedRefusal) {
        m_reportedRefusal = true;
        qCWarning(lcProject) << "Could not watch" << refused.size() << "of" << folders.size()
                             << "folders (the system's inotify watch limit may be reached); changes in them"
                             << "will show only after a change elsewhere. First refused:" << refused.first();
    }
    return added;
}

} // namespace qm::project
