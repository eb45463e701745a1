/*
 * Keeps a set of inotify watches equal to the list last asked for and turns their events into one
 * delayed signal. Both setFolders() and watch() go through sync(), which drops unwanted folders
 * and then adds missing ones. For long lists watch() runs it on a one-thread pool and has the
 * result posted back to this object's thread, so the two counters can be plain ints, while the
 * flags sync() touches are atomic.
 */
#include "tools/project/folder_watcher.h"

#include "platform/logging.h"

#include <QFileInfo>
#include <QSet>

#include <algorithm>

namespace qm::project {
namespace {

// Watched on the GUI thread in a few milliseconds.
constexpr qsizetype kFoldersWatchedAtOnce = 4096;

} // namespace

FolderWatcher::FolderWatcher(std::chrono::milliseconds latency, QObject* parent)
    : QObject(parent)
{
    m_timer.setSingleShot(true);
    m_timer.setInterval(latency);
    connect(&m_timer, &QTimer::timeout, this, &FolderWatcher::changed);
    connect(&m_watches, &FolderWatchSet::changed, this, &FolderWatcher::poke);
    m_syncThread.setMaxThreadCount(1);
}

FolderWatcher::~FolderWatcher()
{
    // Set before the wait, so a running sync leaves its adding loop at the next folder instead of
    // holding the destructor for the whole list.
    m_stopping = true;
    m_syncThread.waitForDone();
}

void FolderWatcher::poke()
{
    // With the default 500 ms, events at 0, 200 and 450 ms give one report at 500; starting again
    // would move it to 950.
    if (!m_timer.isActive())
        m_timer.start();
}

int FolderWatcher::setFolders(const QStringList& folders)
{
    const Synced result = sync(folders);
    m_refusedCount = result.refused;
    return result.added;
}

void FolderWatcher::watch(const QStringList& folders, bool pokeWhenAdded)
{
    // The larger of the old and new counts decides, since dropping watches takes time too: going
    // from 50000 folders to 10 runs in the background. While a background sync is pending, a short
    // list queues behind it, or the older list could be applied last.
    if (m_backgroundSyncs == 0 && std::max(folders.size(), m_watches.size()) <= kFoldersWatchedAtOnce) {
        if (setFolders(folders) > 0 && pokeWhenAdded)
            poke();
        emit synced();
        return;
    }
    ++m_backgroundSyncs;
    m_syncThread.start([this, folders] {
        const Synced result = sync(folders);
        // Dropped if this watcher is destroyed first (the destructor waits for us).
        QMetaObject::invokeMethod(
            this,
            [this, result] {
                --m_backgroundSyncs;
                m_refusedCount = result.refused;
                if (result.added > 0)
                    poke();
                emit synced();
            },
            Qt::QueuedConnection);
    });
}

FolderWatcher::Synced FolderWatcher::sync(const QStringList& folders)
{
    const QSet<QString> wanted(folders.cbegin(), folders.cend());
    // Dropping before adding frees watches for the new folders when the system limit is near.
    for (const QString& folder : m_watches.folders())
        if (!wanted.contains(folder))
            m_watches.remove(folder);

    int added = 0;
    QStringList refused;
    for (const QString& folder : folders) {
        if (m_stopping)
            break;
        if (m_watches.contains(folder))
            continue;
        if (m_watches.add(folder))
            ++added;
        else
            refused.append(folder);
    }
    // A folder removed since the tree was built is no refusal: the next build leaves it out.
    refused.removeIf([](const QString& folder) { return !QFileInfo(folder).isDir(); });
    // Without an instance the set has said why once already.
    if (!refused.isEmpty() && m_watches.isAvailable() && !m_reportedRefusal.exchange(true)) {
        qCWarning(lcProject) << "Could not watch" << refused.size() << "of" << folders.size()
                             << "folders (the system's inotify watch limit may be reached); changes in them"
                             << "will show only after a change elsewhere. First refused:" << refused.first();
    }
    return {added, int(refused.size())};
}

} // namespace qm::project
