#pragma once

#include "model/workspace_types.h"
#include "tools/project/project_folder_watch.h"

#include <QFuture>
#include <QObject>
#include <QThreadPool>
#include <QUrl>

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

namespace qm {

namespace project {
class FolderWatcher;
struct BuiltTree;
} // namespace project

// The sidebar's model of the open project folder: its file tree, kept current by watching the
// folder, and searches by file name or content. Lives on the GUI thread; trees and searches are
// computed on the service's own thread pool and handed back whole.
class ProjectService final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QUrl projectUrl READ projectUrl NOTIFY projectUrlChanged)
    Q_PROPERTY(bool isIndexing READ isIndexing NOTIFY isIndexingChanged)
    Q_PROPERTY(bool isWatching READ isWatching NOTIFY isWatchingChanged)
    Q_PROPERTY(bool treeDepthLimited READ treeDepthLimited NOTIFY fileTreeChanged)
    Q_PROPERTY(int unwatchedFolders READ unwatchedFolders NOTIFY unwatchedFoldersChanged)
    Q_PROPERTY(bool watchesAvailable READ watchesAvailable NOTIFY watchesAvailableChanged)

public:
    explicit ProjectService(QObject* parent = nullptr);
    // Cancels running work and waits for the pool's threads.
    ~ProjectService() override;

    // The open project folder; empty before the first open.
    QUrl projectUrl() const { return m_projectUrl; }
    // The last published tree; replaced whole by every build, never patched.
    const std::optional<FileNode>& fileTree() const { return m_fileTree; }
    // True from the start of an open until that open's first tree is published.
    bool isIndexing() const { return m_isIndexing; }
    // True while a watch on the project folder is running.
    bool isWatching() const { return m_watcher != nullptr; }
    // Why the open folder cannot be listed, as of the last published tree; none while it can.
    // The folder itself is watched from open on: deleted, moved (or a folder above it), replaced
    // by a file, a link or another folder, or brought back, it is built and published again.
    FolderProblem folderProblem() const { return m_folderProblem; }
    // The last published tree left folders unlisted for their depth (see kMaxFolderDepth).
    bool treeDepthLimited() const { return m_treeDepthLimited; }
    // Folders of the tree the system refused to watch (its inotify watch limit): changes in them
    // show only with the next rebuild.
    int unwatchedFolders() const { return m_unwatchedFolders; }
    // False while the running watch got no inotify instance from the system: no change on disk
    // is seen until the next open tries again.
    bool watchesAvailable() const { return m_watchesAvailable; }

    // Opens a folder: the old tree stays until the new one is published, then the folder is
    // watched; every gathered batch of changes (0.5 s after its first event) rebuilds the tree.
    void openProject(const QUrl& folder);
    // Rebuilds the tree of the open folder; does nothing when none is open. A rebuild asked for
    // while one runs starts when that one has been published.
    void reload();
    // The hits of one walk of the project folder (see project::searchFolder); at most about 200.
    // Each call supersedes the one before: the earlier walk stops and its future is cancelled
    // without a result, so only the latest query's hits arrive. Resolved on the GUI thread;
    // an empty result at once when no project is open.
    QFuture<std::vector<SearchResult>> search(const QString& query, SearchScope scope);

    // Replaces any running watch by one on `folder` and the folders of the current tree.
    void startWatching(const QUrl& folder);
    // Stops the running watch, if any.
    void stopWatching();

    // The whole tree under `url`, synchronously; for background threads.
    static FileNode buildTree(const QUrl& url);
    // The language id of the URL's extension, if it has one.
    static std::optional<QString> languageForExtension(const QUrl& url);

signals:
    void projectUrlChanged();
    // Emitted for every published tree, even one equal to the last.
    void fileTreeChanged();
    void isIndexingChanged();
    void isWatchingChanged();
    void folderProblemChanged();
    void unwatchedFoldersChanged();
    void watchesAvailableChanged();

private:
    void requestBuild();
    void startBuild();
    void finishBuild(const QUrl& url, bool cancelled, project::BuiltTree& built, FolderProblem problem);
    void setIndexing(bool indexing);
    void onWatchesSynced();
    void onFolderItselfChanged();
    void setWatchesAvailable(bool available);

    QUrl m_projectUrl;
    std::optional<FileNode> m_fileTree;
    bool m_isIndexing = false;
    std::unique_ptr<project::FolderWatcher> m_watcher;
    QStringList m_treeFolders; // the real folders of m_fileTree
    FolderProblem m_folderProblem = FolderProblem::none;
    bool m_treeDepthLimited = false;
    int m_unwatchedFolders = 0;
    bool m_watchesAvailable = true;
    project::ProjectFolderWatch m_folderWatch;
    bool m_rewatchAll = false; // the folder was replaced: the next build watches every folder afresh

    bool m_buildRunning = false;
    bool m_buildQueued = false;
    bool m_openPending = false; // the current open's first tree is not yet published
    std::shared_ptr<std::atomic<bool>> m_buildCancel;

    quint64 m_searchGeneration = 0;
    std::shared_ptr<std::atomic<bool>> m_searchCancel;

    QThreadPool m_pool; // declared last: destroyed (and joined) first
};

} // namespace qm
