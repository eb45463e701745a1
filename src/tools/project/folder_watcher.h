#pragma once

#include "tools/project/folder_watch_set.h"

#include <QObject>
#include <QThreadPool>
#include <QStringList>
#include <QTimer>

#include <atomic>
#include <chrono>

namespace qm::project {

// Watches a set of folders (one inotify watch each) and reports changes in batches: the first
// event of a batch starts a single-shot timer that later events do not restart, so a process that
// writes without pause cannot hold the report back. Lives on the GUI thread.
class FolderWatcher final : public QObject {
    Q_OBJECT

public:
    explicit FolderWatcher(std::chrono::milliseconds latency = std::chrono::milliseconds(500),
                           QObject* parent = nullptr);
    ~FolderWatcher() override;

    // Makes the watched set exactly `folders`. Folders the system refuses to watch (its inotify
    // limit) are logged once for the life of this watcher and otherwise left out. Returns the
    // number of folders newly added.
    int setFolders(const QStringList& folders);
    // setFolders(), at once for a few thousand folders, else on a thread of its own (tens of
    // thousands take the kernel a while), one call after the other; `synced` follows each. Newly
    // added folders start a batch when `pokeWhenAdded` and always after a background sync, since
    // the tree was shown before their watches existed.
    void watch(const QStringList& folders, bool pokeWhenAdded);
    // Folders of the last setFolders() that exist but the system refused to watch.
    int refusedCount() const { return m_refusedCount; }
    // False when there is no inotify instance to watch with: every folder is refused.
    bool isAvailable() const { return m_watches.isAvailable(); }

    // Starts a batch as an event would, unless one is already gathering.
    void poke();

    QStringList folders() const { return m_watches.folders(); }

signals:
    // One batch of changes has been gathered.
    void changed();
    // A watch() is done.
    void synced();

private:
    struct Synced {
        int added = 0;
        int refused = 0;
    };
    Synced sync(const QStringList& folders);

    FolderWatchSet m_watches;
    QTimer m_timer;
    std::atomic<bool> m_reportedRefusal = false;
    std::atomic<bool> m_stopping = false;
    int m_refusedCount = 0;
    int m_backgroundSyncs = 0; // started and not yet reported
    QThreadPool m_syncThread; // last: it is waited for before the watches go
};

} // namespace qm::project
