#pragma once

#include "model/workspace_types.h"
#include "ui/workspace/file_tree_model.h"
#include "ui/workspace/project_folder_state.h"
#include "ui/workspace/search_hits_model.h"
#include "ui/workspace/watched_value.h"

#include <QFuture>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace qm {

class ProjectService;

// The sidebar's state: it owns the window's project service and opens in it the active
// session's project folder, keeps the tree and the search hits for the list views, decides what
// the main area shows and asks git for the branch of the footer.
//
// The main window binds `projectPath`, `fileWriteCount` and `openedFileUrl` to the application
// state; each acts on changes only, so the value a binding first writes never opens a project.
// GUI thread only.
class SidebarModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(MainArea mainArea READ mainArea NOTIFY mainAreaChanged)
    Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY queryChanged)
    Q_PROPERTY(qm::FileTreeModel* tree READ tree CONSTANT)
    Q_PROPERTY(qm::SearchHitsModel* hits READ hits CONSTANT)
    Q_PROPERTY(QString branch READ branchText NOTIFY branchChanged)
    Q_PROPERTY(bool hasBranch READ hasBranch NOTIFY branchChanged)
    Q_PROPERTY(QString projectPath READ projectPath WRITE setProjectPath NOTIFY projectPathChanged)
    Q_PROPERTY(qint64 fileWriteCount READ fileWriteCount WRITE setFileWriteCount NOTIFY fileWriteCountChanged)
    Q_PROPERTY(QUrl openedFileUrl READ openedFileUrl WRITE setOpenedFileUrl NOTIFY openedFileUrlChanged)
    // Why the open folder shows no tree ("Project folder not found", ...), its hint and path;
    // empty while the folder can be listed.
    Q_PROPERTY(QString folderProblem READ folderProblemTitle NOTIFY folderProblemChanged)
    Q_PROPERTY(QString folderProblemHint READ folderProblemHint NOTIFY folderProblemChanged)
    Q_PROPERTY(QString folderPath READ folderPath NOTIFY folderProblemChanged)
    // What the tree leaves out or cannot follow (folders too deep, folders not watched); empty
    // when nothing.
    Q_PROPERTY(QString treeNotice READ treeNotice NOTIFY treeNoticeChanged)

public:
    // What the area between the search row and the footer shows, the first that applies.
    enum class MainArea {
        Indexing,  // the first tree of an opened folder is being built
        NoProject, // nothing open: the open-a-project prompt
        Unavailable, // the open folder is gone or cannot be listed: why, until it can be again
        Hits,      // the query is not empty
        Tree,
    };
    Q_ENUM(MainArea)

    // The first that applies: indexing, no tree, a folder that cannot be listed, a non-empty
    // query, the tree.
    static MainArea mainAreaFor(bool isIndexing, bool hasTree, FolderProblem problem, const QString& query);

    // Finds files by name; the default asks the project service.
    using SearchFunction = std::function<QFuture<std::vector<SearchResult>>(const QString& query)>;
    // Asks git for the branch of a project folder; runs on a worker thread.
    using BranchFunction = std::function<std::optional<QString>(const QString& projectPath)>;

    explicit SidebarModel(QObject* parent = nullptr);
    ~SidebarModel() override;

    MainArea mainArea() const;
    const QString& query() const { return m_query; }
    // Every change searches file names at once, untrimmed; the hits of the latest query win.
    void setQuery(const QString& query);
    FileTreeModel* tree() const { return m_tree.get(); }
    SearchHitsModel* hits() const { return m_hits.get(); }
    // The last hits stored, also those of an empty query (not shown).
    const std::vector<SearchResult>& searchResults() const { return m_hits->hits(); }
    const std::optional<QString>& branch() const { return m_branch; }
    QString branchText() const { return m_branch.value_or(QString()); }
    bool hasBranch() const { return m_branch.has_value(); }

    // The active session's project path, empty without a session. The first value only asks git
    // for the branch; a later change asks again and, to a non-empty path, opens that folder.
    const QString& projectPath() const { return m_projectPath.value(); }
    void setProjectPath(const QString& path);
    // The application's count of file writes; every change after the first asks git again.
    qint64 fileWriteCount() const { return m_fileWriteCount.value(); }
    void setFileWriteCount(qint64 count);
    // The file open in the workspace; its tree row is highlighted.
    const QUrl& openedFileUrl() const { return m_openedFileUrl; }
    void setOpenedFileUrl(const QUrl& url);
    FolderProblem folderProblem() const { return m_folderProblem; }
    QString folderProblemTitle() const { return folderProblemText(m_folderProblem).title; }
    QString folderProblemHint() const { return folderProblemText(m_folderProblem).hint; }
    // The folder the problem is about, as shown: control and bidirectional marks written out.
    QString folderPath() const;
    QString treeNotice() const;

    // The user picked a file or hit (a folder hit too): reported through filePicked().
    Q_INVOKABLE void pick(const QUrl& url);
    // Expands or collapses the folder at this row of the tree.
    Q_INVOKABLE void toggleFolder(int row) { m_tree->toggleExpanded(row); }

    ProjectService& project() { return *m_project; }
    void setSearchFunction(SearchFunction search) { m_search = std::move(search); }
    void setBranchFunction(BranchFunction branch) { m_branchOf = std::move(branch); }

signals:
    void mainAreaChanged();
    void queryChanged();
    void branchChanged();
    void projectPathChanged();
    void fileWriteCountChanged();
    void openedFileUrlChanged();
    void folderProblemChanged();
    void treeNoticeChanged();
    // Every pick, also of the file already open.
    void filePicked(const QUrl& url);

private:
    void refreshBranch();
    void updateMainArea();
    void onTreeChanged();
    void checkFolder();

    std::unique_ptr<ProjectService> m_project;
    std::unique_ptr<FileTreeModel> m_tree;
    std::unique_ptr<SearchHitsModel> m_hits;
    SearchFunction m_search;
    BranchFunction m_branchOf;

    QString m_query;
    quint64 m_searchSequence = 0; // of the latest query; hits of earlier ones are dropped
    MainArea m_mainArea = MainArea::NoProject;
    FolderProblem m_folderProblem = FolderProblem::none;
    QString m_checkedPath; // of the last published tree

    WatchedValue<QString> m_projectPath;
    WatchedValue<qint64> m_fileWriteCount;
    QUrl m_openedFileUrl;

    std::optional<QString> m_branch;
    quint64 m_branchSequence = 0; // of the latest refresh
};

} // namespace qm
