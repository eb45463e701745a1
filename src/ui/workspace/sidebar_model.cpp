/*
 * Ties the project service, the file tree, the search hits and the git branch together for the
 * sidebar. A tree signal from the service fills the tree model and settles the folder problem
 * before the main area is chosen from it. Searches and branch lookups answer through futures and
 * carry a sequence number, so a late answer to an older question is dropped.
 */
#include "ui/workspace/sidebar_model.h"

#include "platform/logging.h"
#include "tools/directory_entries.h"
#include "tools/git_service.h"
#include "tools/project/project_service.h"
#include "ui/visible_controls.h"
#include "ui/workspace/background.h"

#include <QThreadPool>

namespace qm {

SidebarModel::SidebarModel(QObject* parent)
    : QObject(parent)
    , m_project(std::make_unique<ProjectService>())
    , m_tree(std::make_unique<FileTreeModel>())
    , m_hits(std::make_unique<SearchHitsModel>())
{
    // The raw pointer stays valid as long as this model owns the service. The branch function
    // below captures nothing, so a copy of it can run on a pool thread without touching the model.
    m_search = [project = m_project.get()](const QString& query) {
        return project->search(query, SearchScope::filenames);
    };
    m_branchOf = [](const QString& projectPath) { return GitServiceImpl(projectPath).currentBranch(); };
    connect(m_project.get(), &ProjectService::fileTreeChanged, this, &SidebarModel::onTreeChanged);
    connect(m_project.get(), &ProjectService::isIndexingChanged, this, &SidebarModel::updateMainArea);
    connect(m_project.get(), &ProjectService::unwatchedFoldersChanged, this, &SidebarModel::treeNoticeChanged);
    connect(m_project.get(), &ProjectService::watchesAvailableChanged, this, &SidebarModel::treeNoticeChanged);
}

SidebarModel::~SidebarModel() = default;

SidebarModel::MainArea SidebarModel::mainArea() const
{
    return m_mainArea;
}

SidebarModel::MainArea SidebarModel::mainAreaFor(bool isIndexing, bool hasTree, FolderProblem problem,
                                                const QString& query)
{
    // The first match wins: a query typed while the project is being indexed still gives Indexing,
    // and a folder problem hides both hits and tree.
    if (isIndexing)
        return MainArea::Indexing;
    if (!hasTree)
        return MainArea::NoProject;
    if (problem != FolderProblem::none)
        return MainArea::Unavailable;
    if (!query.isEmpty())
        return MainArea::Hits;
    return MainArea::Tree;
}

void SidebarModel::updateMainArea()
{
    const MainArea area =
        mainAreaFor(m_project->isIndexing(), m_project->fileTree().has_value(), m_folderProblem, m_query);
    if (area != m_mainArea) {
        m_mainArea = area;
        emit mainAreaChanged();
    }
}

void SidebarModel::onTreeChanged()
{
    if (const std::optional<FileNode>& root = m_project->fileTree())
        m_tree->setTree(*root);
    else
        m_tree->setTree(FileNode{});
    // Must come before updateMainArea(), which picks Unavailable from the m_folderProblem set
    // here.
    checkFolder();
    updateMainArea();
    emit treeNoticeChanged();
}

QString SidebarModel::folderPath() const { return visibleControls(m_checkedPath); }

QString SidebarModel::treeNotice() const
{
    QStringList notes;
    if (m_project->treeDepthLimited())
        notes << QStringLiteral("Folders nested more than %1 levels deep are not shown.").arg(kMaxFolderDepth);
    // The count of unwatched folders is looked at only when watches are available, so the two
    // watch notes never appear together.
    if (!m_project->watchesAvailable()) {
        notes << QStringLiteral("Changes inside the project are not shown here: the system gave no inotify instance to watch the "
                                "project's folders with (fs.inotify.max_user_instances, or the limit of open files, "
                                "is reached).");
    } else if (const int unwatched = m_project->unwatchedFolders(); unwatched > 0) {
        notes << QStringLiteral("%1 folder(s) are not watched for changes: the system's limit of file watches "
                                "(fs.inotify.max_user_watches) is reached. Changes there show with the next change "
                                "elsewhere.")
                     .arg(unwatched);
    }
    return notes.join(u' ');
}

void SidebarModel::checkFolder()
{
    // The service publishes the folder's state with each tree, so the two always agree.
    const QString path = m_project->projectUrl().toLocalFile();
    const FolderProblem problem = path.isEmpty() ? FolderProblem::none : m_project->folderProblem();
    if (problem != m_folderProblem || path != m_checkedPath) {
        // Compared before m_checkedPath is overwritten: an equal path means that only the problem
        // changed. For another path no lookup starts here.
        const bool cameOrWent = path == m_checkedPath;
        m_folderProblem = problem;
        m_checkedPath = path;
        emit folderProblemChanged();
        if (cameOrWent) // the footer's branch went or came with the folder
            refreshBranch();
    }
}

void SidebarModel::setQuery(const QString& query)
{
    if (query == m_query)
        return;
    m_query = query;
    emit queryChanged();
    // The area follows the query at once, while the hits can arrive later; until then m_hits keeps
    // those of the query before.
    updateMainArea();
    // Typing "a" and then "ab" starts searches 1 and 2; if 1 ends last, its number no longer
    // matches and the hits of 2 stay.
    const quint64 sequence = ++m_searchSequence;
    m_search(query)
        .then(this,
              [this, sequence](std::vector<SearchResult> hits) {
                  if (sequence == m_searchSequence)
                      m_hits->setHits(std::move(hits));
              })
        .onCanceled(this, [] {}); // superseded by a later query
}

void SidebarModel::setProjectPath(const QString& path)
{
    const auto update = m_projectPath.set(path);
    if (update == WatchedValue<QString>::Update::unchanged)
        return;
    emit projectPathChanged();
    refreshBranch();
    if (update == WatchedValue<QString>::Update::changed && !path.isEmpty())
        m_project->openProject(QUrl::fromLocalFile(path));
}

void SidebarModel::setFileWriteCount(qint64 count)
{
    const auto update = m_fileWriteCount.set(count);
    if (update == WatchedValue<qint64>::Update::unchanged)
        return;
    emit fileWriteCountChanged();
    if (update == WatchedValue<qint64>::Update::changed)
        refreshBranch();
}

void SidebarModel::setOpenedFileUrl(const QUrl& url)
{
    if (url == m_openedFileUrl)
        return;
    m_openedFileUrl = url;
    m_tree->setSelectedUrl(url);
    emit openedFileUrlChanged();
}

void SidebarModel::pick(const QUrl& url)
{
    // Only reports the choice; the highlight in the tree moves when setOpenedFileUrl() is called.
    emit filePicked(url);
}

void SidebarModel::refreshBranch()
{
    // Raised before the empty-path case, so clearing the path also drops a lookup still running
    // for the old one.
    const quint64 sequence = ++m_branchSequence;
    const auto apply = [this, sequence](std::optional<QString> branch) {
        if (sequence != m_branchSequence || branch == m_branch)
            return;
        m_branch = std::move(branch);
        emit branchChanged();
    };
    const QString& path = m_projectPath.value();
    if (path.isEmpty()) {
        apply(std::nullopt);
        return;
    }
    // The job gets its own copies of the function and the path, so it reads no member from the
    // pool thread. An exception is only logged, and m_branch keeps its value.
    runInBackground(*QThreadPool::globalInstance(), [branchOf = m_branchOf, path] { return branchOf(path); })
        .then(this, apply)
        .onFailed(this, [](const std::exception& error) {
            qCWarning(lcApp) << "the branch could not be asked for:" << error.what();
        });
}

} // namespace qm
