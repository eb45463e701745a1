/*
 * Builds the open folder's tree on a pool thread, publishes it on the GUI thread and builds again
 * when a watch reports a change; searches share the pool. Opens and reloads pass through
 * requestBuild(), which lets one build run at a time, and each build ends in finishBuild(), which
 * publishes the tree, points the watches at its folders and starts a queued build. Workers use
 * copied values and a cancel flag of their own, so the other members need no lock.
 */
#include "tools/project/project_service.h"

#include "tools/project/file_tree.h"
#include "tools/project/folder_watcher.h"
#include "tools/project/project_search.h"

#include <QPromise>

#include <utility>

namespace qm {

ProjectService::ProjectService(QObject* parent)
    : QObject(parent)
{
    // One build and one search at a time; a superseded search ends at its next entry.
    m_pool.setMaxThreadCount(3);
    connect(&m_folderWatch, &project::ProjectFolderWatch::changed, this, &ProjectService::onFolderItselfChanged);
}

ProjectService::~ProjectService()
{
    if (m_buildCancel)
        m_buildCancel->store(true);
    if (m_searchCancel)
        m_searchCancel->store(true);
    m_pool.waitForDone();
}

void ProjectService::openProject(const QUrl& folder)
{
    if (folder != m_projectUrl) {
        m_projectUrl = folder;
        emit projectUrlChanged();
    }
    setIndexing(true);
    m_openPending = true;
    m_folderWatch.watch(folder.toLocalFile());
    // Comparing URLs in finishBuild() would not catch the same folder opened twice: the older tree
    // would pass for the first tree of this open. The cancelled build still reaches finishBuild(),
    // which then starts the one queued here.
    if (m_buildRunning)
        m_buildCancel->store(true); // its tree is for an older open
    requestBuild();
}

void ProjectService::reload()
{
    if (m_projectUrl.isEmpty())
        return;
    requestBuild();
}

void ProjectService::onFolderItselfChanged()
{
    // Watches follow inodes: those of a folder that went away and came back are stale.
    m_rewatchAll = true;
    reload();
}

void ProjectService::requestBuild()
{
    // A flag, not a count: five requests during one build lead to a single further build.
    if (m_buildRunning)
        m_buildQueued = true;
    else
        startBuild();
}

void ProjectService::startBuild()
{
    m_buildRunning = true;
    m_buildCancel = std::make_shared<std::atomic<bool>>(false);
    m_pool.start([this, url = m_projectUrl, cancel = m_buildCancel] {
        // Asked first: a folder that goes away meanwhile gives an empty tree, never a tree
        // published as readable while the folder is gone.
        const FolderProblem problem = folderProblemOf(url.toLocalFile());
        auto built = std::make_shared<project::BuiltTree>(project::buildTreeWithFolders(url, cancel.get()));
        // Posted to this object: dropped if it is destroyed first (the destructor waits for us).
        QMetaObject::invokeMethod(
            this, [this, url, cancel, built, problem] { finishBuild(url, cancel->load(), *built, problem); },
            Qt::QueuedConnection);
    });
}

void ProjectService::finishBuild(const QUrl& url, bool cancelled, project::BuiltTree& built, FolderProblem problem)
{
    m_buildRunning = false;
    // The cancel flag is read when the posted call runs, not when the build ends, so an open that
    // comes in between still discards this tree.
    if (!cancelled && url == m_projectUrl) {
        m_fileTree = std::move(built.root);
        m_treeFolders = std::move(built.folders);
        m_treeDepthLimited = built.depthLimited;
        const bool problemChanged = problem != m_folderProblem;
        m_folderProblem = problem;
        emit fileTreeChanged();
        if (problemChanged)
            emit folderProblemChanged();
        if (m_openPending) {
            m_openPending = false;
            setIndexing(false);
            startWatching(url);
        } else if (m_watcher) {
            // A sync skips paths it already holds, so stale watches survive unless the set is
            // emptied first; the second call then adds every folder afresh. That one pokes when
            // folders were added, because something may have changed in them between the build and
            // their watch. The rebuild that follows normally adds none, which ends the cycle.
            if (std::exchange(m_rewatchAll, false))
                m_watcher->watch({}, false);
            m_watcher->watch(m_treeFolders, true);
        }
    }
    // Reached after a discarded build too, or an open that cancelled it would never get its own
    // tree.
    if (m_buildQueued) {
        m_buildQueued = false;
        startBuild();
    }
}

void ProjectService::setIndexing(bool indexing)
{
    if (indexing == m_isIndexing)
        return;
    m_isIndexing = indexing;
    emit isIndexingChanged();
}

void ProjectService::startWatching(const QUrl& folder)
{
    stopWatching();
    m_rewatchAll = false;
    m_watcher = std::make_unique<project::FolderWatcher>();
    // Connected before watch(), which for a short list emits synced before it returns; m_watcher
    // is already set by then, as onWatchesSynced() needs.
    connect(m_watcher.get(), &project::FolderWatcher::changed, this, &ProjectService::reload);
    connect(m_watcher.get(), &project::FolderWatcher::synced, this, &ProjectService::onWatchesSynced);
    // Without a tree of this folder, the folder alone is watched until a build supplies the rest.
    const bool treeIsOfFolder = m_fileTree && m_fileTree->url == folder;
    m_watcher->watch(treeIsOfFolder ? m_treeFolders : QStringList{folder.toLocalFile()}, false);
    setWatchesAvailable(m_watcher->isAvailable());
    emit isWatchingChanged();
}

void ProjectService::setWatchesAvailable(bool available)
{
    if (available == m_watchesAvailable)
        return;
    m_watchesAvailable = available;
    emit watchesAvailableChanged();
}

void ProjectService::onWatchesSynced()
{
    if (m_watcher->refusedCount() != m_unwatchedFolders) {
        m_unwatchedFolders = m_watcher->refusedCount();
        emit unwatchedFoldersChanged();
    }
}

void ProjectService::stopWatching()
{
    if (!m_watcher)
        return;
    // Waits for a background sync still running in the watcher, which stops adding at its next
    // folder.
    m_watcher.reset();
    emit isWatchingChanged();
}

QFuture<std::vector<SearchResult>> ProjectService::search(const QString& query, SearchScope scope)
{
    const quint64 generation = ++m_searchGeneration;
    if (m_searchCancel)
        m_searchCancel->store(true);
    m_searchCancel = std::make_shared<std::atomic<bool>>(false);

    // Shared by the pool job and the call it posts. If that call is dropped with the service, the
    // last reference goes and QPromise cancels and finishes the future, so its holder is not left
    // waiting.
    auto promise = std::make_shared<QPromise<std::vector<SearchResult>>>();
    QFuture<std::vector<SearchResult>> future = promise->future();
    promise->start();
    if (m_projectUrl.isEmpty()) {
        promise->addResult(std::vector<SearchResult>{});
        promise->finish();
        return future;
    }
    m_pool.start([this, promise, generation, cancel = m_searchCancel, root = m_projectUrl.toLocalFile(), query,
                  scope] {
        auto hits = std::make_shared<std::vector<SearchResult>>(project::searchFolder(root, query, scope, *cancel));
        // The generation is compared on the GUI thread, where search() raises it, so no lock is
        // needed. If search 2 starts before the hits of search 1 are delivered, 1 no longer equals
        // m_searchGeneration and that future is cancelled.
        QMetaObject::invokeMethod(
            this,
            [this, promise, generation, hits] {
                // Only the latest search delivers; an earlier one that finished anyway is cancelled.
                if (generation == m_searchGeneration)
                    promise->addResult(std::move(*hits));
                else
                    promise->future().cancel();
                promise->finish();
            },
            Qt::QueuedConnection);
    });
    return future;
}

FileNode ProjectService::buildTree(const QUrl& url)
{
    return project::buildTree(url);
}

std::optional<QString> ProjectService::languageForExtension(const QUrl& url)
{
    return project::languageForExtension(url);
}

} // namespace qm
