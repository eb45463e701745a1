#pragma once

#include "tools/project/folder_watch_set.h"

#include <QObject>
#include <QStringList>
#include <QTimer>

#include <chrono>

namespace qm::project {

// Watches a set of folders (one inotify watch each) and reports changes in batches: the first
// event of a batch starts a single-shot timer that later events do not restart, so a process that
// writes without pause cannot hold the report back. GUI thread only.
class FolderWatcher final : public QObject {
    Q_OBJECT

public:
    explicit FolderWatcher(std::chrono::milliseconds latency = std::chrono::milliseconds(500),
                           QObject* parent = nullptr);

    // Makes the watched set exactly `folders`. Folders the system refuses to watch (its inotify
    // limit) are logged once for the life of this watcher and otherwise left out. Returns the
    // number of folders newly added.
    int setFolders(const QStringList& folders);
    // Folders of the last setFolders() that exist but the system refused to watch.
    int refusedCount() const { return m_refusedCount; }

    // Starts a batch as an event would, unless one is already gathering.
    void poke();

    QStringList folders() const { return m_watches.folders(); }

signals:
    // One batch of changes has been gathered.
    void changed();

private:
    FolderWatchSet m_watches;
    QTimer m_timer;
    bool m_reportedRefusal = false;
    int m_refusedCount = 0;
};

} // namespace qm::project
