#include "ui/workspace/sidebar_model.h"

#include "agent/session/session_fixture.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"
#include "tools/deep_folders.h"
#include "tools/project/own_namespace.h"
#include "tools/project/project_service.h"

#include <QAbstractItemModelTester>
#include <QDir>
#include <QFileInfo>
#include <QPromise>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <unistd.h>

namespace qmtest {
namespace {

using namespace qm;
using Area = SidebarModel::MainArea;

TEST(SidebarMainArea, FirstCaseThatAppliesWins)
{
    using P = FolderProblem;
    struct Case {
        bool indexing;
        bool hasTree;
        P problem;
        const char* query;
        Area area;
    };
    const Case cases[] = {
        {true, false, P::none, "", Area::Indexing},        {true, true, P::missing, "x", Area::Indexing},
        {false, false, P::none, "x", Area::NoProject},     {false, false, P::none, "", Area::NoProject},
        {false, true, P::missing, "", Area::Unavailable},  {false, true, P::unreadable, "x", Area::Unavailable},
        {false, true, P::notAFolder, "", Area::Unavailable}, {false, true, P::none, "x", Area::Hits},
        {false, true, P::none, " ", Area::Hits},           {false, true, P::none, "", Area::Tree},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SidebarModel::mainAreaFor(c.indexing, c.hasTree, c.problem, QString::fromUtf8(c.query)), c.area)
            << c.indexing << c.hasTree << int(c.problem) << c.query;
    }
}

TEST(SidebarFolderProblem, TheFileSystemSaysWhyAFolderCannotBeListed)
{
    TempDir dir;
    const QString file = dir.write(QStringLiteral("file.txt"), "x");
    const QString folder = QFileInfo(dir.write(QStringLiteral("folder/a.txt"), "a")).absolutePath();
    EXPECT_EQ(folderProblemOf(folder), FolderProblem::none);
    EXPECT_EQ(folderProblemOf(file), FolderProblem::notAFolder);
    EXPECT_EQ(folderProblemOf(dir.filePath(QStringLiteral("gone"))), FolderProblem::missing);
    EXPECT_EQ(folderProblemOf(dir.filePath(QStringLiteral("gone/deeper"))), FolderProblem::missing);
    EXPECT_TRUE(folderProblemText(FolderProblem::none).title.isEmpty());
    for (const FolderProblem problem : {FolderProblem::missing, FolderProblem::notAFolder, FolderProblem::unreadable})
        EXPECT_FALSE(folderProblemText(problem).title.isEmpty()) << int(problem);
    if (::geteuid() == 0)
        return; // permissions do not stop root
    ASSERT_TRUE(QFile::setPermissions(folder, QFileDevice::WriteOwner));
    EXPECT_EQ(folderProblemOf(folder), FolderProblem::unreadable);
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

FileNode fileNode(const QString& name, std::optional<QString> language = std::nullopt)
{
    FileNode node;
    node.name = name;
    node.url = QUrl::fromLocalFile(QStringLiteral("/p/") + name);
    node.language = std::move(language);
    return node;
}

FileNode folderNode(const QString& name, std::vector<FileNode> children)
{
    FileNode node = fileNode(name);
    node.isDirectory = true;
    node.children = std::move(children);
    return node;
}

// root: src/ (lib/ (deep.json), main.py), notes.md, readme
FileNode sampleTree()
{
    return folderNode(QStringLiteral("root"),
                      {folderNode(QStringLiteral("src"),
                                  {folderNode(QStringLiteral("lib"), {fileNode(QStringLiteral("deep.json"), QStringLiteral("json"))}),
                                   fileNode(QStringLiteral("main.py"), QStringLiteral("python"))}),
                       fileNode(QStringLiteral("notes.md"), QStringLiteral("markdown")), fileNode(QStringLiteral("readme"))});
}

TEST(SidebarTree, RowsAddUpTheIndentsOfTheirGroups)
{
    struct Expected {
        const char* name;
        int depth;
        int indent;
        const char* symbol;
    };
    const Expected expected[] = {
        {"src", 0, 8, "folder.fill"},              // 0 × 14 + 8
        {"lib", 1, 8 + 22, "folder.fill"},          // inside src's group: 1 × 14 + 8
        {"deep.json", 2, 30 + 50, "curlybraces"},   // inside lib's group: 3 × 14 + 8
        {"main.py", 1, 8 + 36, "terminal"},         // inside src's group: 2 × 14 + 8
        {"notes.md", 0, 22, "doc.text"},            // 1 × 14 + 8
        {"readme", 0, 22, "doc"},
    };
    const std::vector<TreeRow> rows = flattenTree(sampleTree());
    ASSERT_EQ(rows.size(), std::size(expected));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].name, QLatin1String(expected[i].name));
        EXPECT_EQ(rows[i].depth, expected[i].depth) << expected[i].name;
        EXPECT_EQ(rows[i].indent, expected[i].indent) << expected[i].name;
        EXPECT_EQ(rows[i].symbol, QLatin1String(expected[i].symbol)) << expected[i].name;
    }
}

TEST(SidebarTree, RootWithoutChildrenOrNotAFolderHasNoRows)
{
    EXPECT_TRUE(flattenTree(fileNode(QStringLiteral("file.txt"))).empty());
    EXPECT_TRUE(flattenTree(folderNode(QStringLiteral("empty"), {})).empty());
}

TEST(SidebarTree, CollapsingAFolderHidesEverythingInsideItAndANewTreeIsExpanded)
{
    FileTreeModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    model.setTree(sampleTree());
    ASSERT_EQ(model.rowCount(), 6);

    model.toggleExpanded(1); // lib
    EXPECT_EQ(model.rowCount(), 5);
    model.toggleExpanded(0); // src, with lib collapsed inside it
    EXPECT_EQ(model.rowCount(), 3);
    EXPECT_EQ(model.data(model.index(1), FileTreeModel::NameRole).toString(), QStringLiteral("notes.md"));
    model.toggleExpanded(0);
    EXPECT_EQ(model.rowCount(), 5); // lib stays collapsed
    model.toggleExpanded(4);        // a file: nothing
    EXPECT_EQ(model.rowCount(), 5);

    model.setTree(sampleTree());
    EXPECT_EQ(model.rowCount(), 6);
}

// A deep chain: the tree keeps its indents and grows wider than the sidebar once the deepest shown
// row has too little room left there for its name, so that scrolled to its right end that row
// starts at the left edge; folding the row away narrows it again.
TEST(SidebarTree, TheTreeScrollsSidewaysOnceItsDeepestRowLeavesTooLittleRoom)
{
    FileNode node = fileNode(QStringLiteral("deep-file-name-that-is-long.txt"));
    for (int level = 7; level >= 0; --level)
        node = folderNode(QStringLiteral("level%1").arg(level), {node});
    FileNode root = folderNode(QStringLiteral("root"), {node, fileNode(QStringLiteral("top.txt"))});

    FileTreeModel model;
    QSignalSpy changed(&model, &FileTreeModel::widestIndentChanged);
    EXPECT_EQ(model.widestIndent(), 0);
    model.setTree(root);
    ASSERT_EQ(model.rowCount(), 10);
    // The folder at depth d sits at 7·d(d+1) + 8(d+1) (456 for d = 7); the file inside adds 9 × 14 + 8.
    const int fileIndent = 7 * 7 * 8 + 8 * 8 + 9 * 14 + 8;
    EXPECT_EQ(model.rowAt(8).indent, fileIndent);
    EXPECT_EQ(model.widestIndent(), fileIndent);
    EXPECT_EQ(changed.size(), 1);
    model.toggleExpanded(2); // level2: its folders and the file go
    EXPECT_EQ(model.widestIndent(), 7 * 2 * 3 + 8 * 3);
    model.toggleExpanded(2);
    EXPECT_EQ(model.widestIndent(), fileIndent);
    EXPECT_EQ(changed.size(), 3);
    model.setTree(folderNode(QStringLiteral("root"), {}));
    EXPECT_EQ(model.widestIndent(), 0);

    const struct {
        int widestIndent;
        int viewWidth;
        int contentWidth;
    } cases[] = {
        {0, 210, 210},                           // no rows
        {66, 210, 210},                          // a folder at depth 2 in the usual sidebar
        {80, 210, 290},                          // a file inside it leaves too little
        {80, 320, 320},                          // the widest sidebar has room for it
        {210 - kTreeRowRoom, 210, 210},          // just enough room
        {211 - kTreeRowRoom, 210, 211 - kTreeRowRoom + 210},
        {fileIndent, 150, fileIndent + 150},     // the narrowest sidebar
    };
    for (const auto& c : cases) {
        EXPECT_EQ(treeContentWidth(c.widestIndent, c.viewWidth), c.contentWidth) << c.widestIndent << " in " << c.viewWidth;
        EXPECT_EQ(model.contentWidthFor(c.widestIndent, c.viewWidth), c.contentWidth);
    }
}

TEST(SidebarTree, HighlightFollowsTheOpenedFileByPath)
{
    FileTreeModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    model.setTree(sampleTree());
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    model.setSelectedUrl(QUrl::fromLocalFile(QStringLiteral("/p/notes.md")));
    EXPECT_TRUE(model.data(model.index(4), FileTreeModel::SelectedRole).toBool());
    EXPECT_FALSE(model.data(model.index(5), FileTreeModel::SelectedRole).toBool());
    EXPECT_EQ(changed.size(), 1);
    model.setSelectedUrl(QUrl::fromLocalFile(QStringLiteral("/p/readme")));
    EXPECT_FALSE(model.data(model.index(4), FileTreeModel::SelectedRole).toBool());
    EXPECT_TRUE(model.data(model.index(5), FileTreeModel::SelectedRole).toBool());
}

SearchResult hit(const QString& name)
{
    return SearchResult{QUuid::createUuid(), QUrl::fromLocalFile(QStringLiteral("/p/") + name), std::nullopt, {}};
}

QStringList hitNames(const SidebarModel& sidebar)
{
    QStringList names;
    for (const SearchResult& result : sidebar.searchResults())
        names << result.url.fileName();
    return names;
}

// Searches answered when the test says so, in any order.
class ControlledSearch {
public:
    SidebarModel::SearchFunction function()
    {
        return [this](const QString& query) {
            auto promise = std::make_shared<QPromise<std::vector<SearchResult>>>();
            promise->start();
            m_pending.append({query, promise});
            return promise->future();
        };
    }
    QStringList queries() const
    {
        QStringList out;
        for (const auto& [query, promise] : m_pending)
            out << query;
        return out;
    }
    void answer(const QString& query, std::vector<SearchResult> hits)
    {
        for (const auto& [asked, promise] : m_pending) {
            if (asked == query) {
                promise->addResult(std::move(hits));
                promise->finish();
                return;
            }
        }
        ADD_FAILURE() << "not asked: " << query.toStdString();
    }

private:
    QList<std::pair<QString, std::shared_ptr<QPromise<std::vector<SearchResult>>>>> m_pending;
};

TEST(SidebarSearch, EveryKeystrokeSearchesUntrimmedAndTheLatestQueryWins)
{
    SidebarModel sidebar;
    ControlledSearch search;
    sidebar.setSearchFunction(search.function());

    sidebar.setQuery(QStringLiteral(" "));
    sidebar.setQuery(QStringLiteral(" a"));
    sidebar.setQuery(QStringLiteral(" ab"));
    EXPECT_EQ(search.queries(), (QStringList{" ", " a", " ab"}));

    // The latest answers first, the earlier ones late: they are dropped.
    search.answer(QStringLiteral(" ab"), {hit(QStringLiteral("x ab.txt"))});
    serveEvents(std::chrono::milliseconds(20));
    search.answer(QStringLiteral(" a"), {hit(QStringLiteral("x a.txt")), hit(QStringLiteral("x ab.txt"))});
    search.answer(QStringLiteral(" "), {hit(QStringLiteral("late.txt"))});
    serveEvents(std::chrono::milliseconds(20));
    EXPECT_EQ(hitNames(sidebar), QStringList{"x ab.txt"});

    // Emptying the query searches too; its answer is stored.
    sidebar.setQuery(QString());
    search.answer(QString(), {});
    serveEvents(std::chrono::milliseconds(20));
    EXPECT_TRUE(hitNames(sidebar).isEmpty());
}

TEST(SidebarPick, EveryPickIsReportedAlsoOfTheSameFile)
{
    SidebarModel sidebar;
    QSignalSpy picked(&sidebar, &SidebarModel::filePicked);
    const QUrl url = QUrl::fromLocalFile(QStringLiteral("/p/a.txt"));
    sidebar.setOpenedFileUrl(url);
    sidebar.pick(url);
    sidebar.pick(url);
    EXPECT_EQ(picked.size(), 2);
}

// A sidebar over a real project folder that is a git repository.
class SidebarProjectTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        project.write(QStringLiteral("src/app.py"), "print('hi')\n");
        project.write(QStringLiteral("index.html"), "<p>hi</p>\n");
        project.write(QStringLiteral("README.md"), "# hi\n");
        ASSERT_TRUE(makeGitRepository(project.path(), QStringLiteral("main")));
    }

    bool waitForBranch(const std::optional<QString>& branch)
    {
        return waitUntil([&] { return sidebar.branch() == branch; });
    }

    TempDir project;
    SidebarModel sidebar;
};

TEST_F(SidebarProjectTest, OpensOnlyWhenTheSessionsProjectPathChanges)
{
    // First shown while a session already has this project: the footer knows the branch, the
    // main area still prompts for a project.
    sidebar.setProjectPath(project.path());
    EXPECT_EQ(sidebar.mainArea(), Area::NoProject);
    EXPECT_TRUE(waitForBranch(QStringLiteral("main")));

    // Switching to a session without a project keeps what is shown.
    sidebar.setProjectPath(QString());
    EXPECT_TRUE(waitForBranch(std::nullopt));
    EXPECT_FALSE(sidebar.project().isIndexing());

    sidebar.setProjectPath(project.path());
    EXPECT_EQ(sidebar.mainArea(), Area::Indexing);
    ASSERT_TRUE(waitUntil([&] { return sidebar.mainArea() == Area::Tree; }));
    QStringList names;
    for (int row = 0; row < sidebar.tree()->rowCount(); ++row)
        names << sidebar.tree()->rowAt(row).name;
    EXPECT_EQ(names, (QStringList{"README.md", "index.html", "src", "app.py"}));

    // A query shows real name hits; clearing it brings back the tree.
    sidebar.setQuery(QStringLiteral("app"));
    EXPECT_EQ(sidebar.mainArea(), Area::Hits);
    ASSERT_TRUE(waitUntil([&] { return sidebar.hits()->rowCount() == 1; }));
    EXPECT_EQ(sidebar.hits()->data(sidebar.hits()->index(0), SearchHitsModel::NameRole).toString(), QStringLiteral("app.py"));
    sidebar.setQuery(QString());
    EXPECT_EQ(sidebar.mainArea(), Area::Tree);
}

TEST_F(SidebarProjectTest, FooterAsksGitAgainAfterEveryWrite)
{
    sidebar.setFileWriteCount(0);
    sidebar.setProjectPath(project.path());
    ASSERT_TRUE(waitForBranch(QStringLiteral("main")));

    ASSERT_TRUE(runGit(project.path(), {QStringLiteral("checkout"), QStringLiteral("-q"), QStringLiteral("-b"), QStringLiteral("topic")}));
    serveEvents(std::chrono::milliseconds(100));
    EXPECT_EQ(sidebar.branch(), QStringLiteral("main")); // nobody asked yet
    sidebar.setFileWriteCount(1);
    EXPECT_TRUE(waitForBranch(QStringLiteral("topic")));

    // A detached head has no branch to show.
    ASSERT_TRUE(runGit(project.path(), {QStringLiteral("checkout"), QStringLiteral("-q"), QStringLiteral("--detach")}));
    sidebar.setFileWriteCount(2);
    EXPECT_TRUE(waitForBranch(std::nullopt));
}


TEST_F(SidebarProjectTest, AFolderThatGoesAwaySaysSoAndComesBackWithIt)
{
    TempDir parent;
    const QString folder = parent.filePath(QStringLiteral("work/project"));
    parent.write(QStringLiteral("work/project/main.py"), "print('hi')\n");
    const auto rows = [&] {
        QStringList names;
        for (int row = 0; row < sidebar.tree()->rowCount(); ++row)
            names << sidebar.tree()->rowAt(row).name;
        return names;
    };
    sidebar.setProjectPath(QString());
    sidebar.setProjectPath(folder);
    ASSERT_TRUE(waitUntil([&] { return sidebar.mainArea() == Area::Tree; }));
    EXPECT_EQ(rows(), QStringList{"main.py"});
    EXPECT_TRUE(sidebar.folderProblemTitle().isEmpty());

    // Moved away and back: a watch on the folder itself would not see either.
    const QString away = parent.filePath(QStringLiteral("work/away"));
    ASSERT_TRUE(QDir().rename(folder, away));
    ASSERT_TRUE(waitUntil([&] { return sidebar.mainArea() == Area::Unavailable; }));
    EXPECT_EQ(sidebar.folderProblem(), FolderProblem::missing);
    ASSERT_TRUE(QDir().rename(away, folder));
    ASSERT_TRUE(waitUntil([&] { return sidebar.mainArea() == Area::Tree; }));
    EXPECT_EQ(rows(), QStringList{"main.py"});

    // Gone with the folder above it: the message names the folder; a query does not hide it.
    ASSERT_TRUE(QDir(parent.filePath(QStringLiteral("work"))).removeRecursively());
    ASSERT_TRUE(waitUntil([&] { return sidebar.mainArea() == Area::Unavailable; }));
    EXPECT_EQ(sidebar.folderProblem(), FolderProblem::missing);
    EXPECT_EQ(sidebar.folderProblemTitle(), QStringLiteral("Project folder not found"));
    EXPECT_EQ(sidebar.folderPath(), folder);
    sidebar.setQuery(QStringLiteral("main"));
    EXPECT_EQ(sidebar.mainArea(), Area::Unavailable);
    sidebar.setQuery(QString());

    // Back, in one go with the folder above it: the tree returns without a new open.
    parent.write(QStringLiteral("work/project/back.py"), "print('back')\n");
    ASSERT_TRUE(waitUntil([&] { return sidebar.mainArea() == Area::Tree; }));
    EXPECT_EQ(rows(), QStringList{"back.py"});
    EXPECT_TRUE(sidebar.folderProblemTitle().isEmpty());

    // The watch on the folder works again: a new file shows up.
    parent.write(QStringLiteral("work/project/later.py"), "\n");
    EXPECT_TRUE(waitUntil([&] { return rows() == QStringList{"back.py", "later.py"}; })) << rows().join(u',').toStdString();
}

TEST_F(SidebarProjectTest, AMissingFolderIsNamedWithItsMarksWrittenOut)
{
    // U+202E would show the rest of the name reversed.
    sidebar.setProjectPath(QString());
    sidebar.setProjectPath(project.path() + QStringLiteral("-gone\u202etxt.exe"));
    ASSERT_TRUE(waitUntil([&] { return sidebar.mainArea() == Area::Unavailable; }));
    EXPECT_EQ(sidebar.folderPath(), project.path() + QStringLiteral("-gone\\u202etxt.exe"));
}

TEST_F(SidebarProjectTest, FooterBranchGoesAndComesWithTheFolder)
{
    sidebar.setProjectPath(QString());
    sidebar.setProjectPath(project.path());
    ASSERT_TRUE(waitUntil([&] { return sidebar.mainArea() == Area::Tree; }));
    ASSERT_TRUE(waitForBranch(QStringLiteral("main")));

    const QString away = project.path() + QStringLiteral("-away");
    ASSERT_TRUE(QDir().rename(project.path(), away));
    EXPECT_TRUE(waitUntil([&] { return sidebar.mainArea() == Area::Unavailable; }));
    EXPECT_TRUE(waitForBranch(std::nullopt));
    ASSERT_TRUE(QDir().rename(away, project.path()));
    EXPECT_TRUE(waitUntil([&] { return sidebar.mainArea() == Area::Tree; }));
    EXPECT_TRUE(waitForBranch(QStringLiteral("main")));
}

TEST_F(SidebarProjectTest, TheTreeSaysWhatItLeavesOut)
{
    sidebar.setProjectPath(QString());
    sidebar.setProjectPath(project.path());
    ASSERT_TRUE(waitUntil([&] { return sidebar.mainArea() == Area::Tree; }));
    EXPECT_TRUE(sidebar.treeNotice().isEmpty());

    // A chain of folders past the depth limit appears: the notice follows the rebuilt tree.
    const FolderChain chain(project.path(), 300, -1, 10);
    ASSERT_TRUE(chain.ok());
    EXPECT_TRUE(waitUntil([&] { return sidebar.treeNotice().contains(QStringLiteral("256 levels")); }))
        << sidebar.treeNotice().toStdString();
}

// Without an inotify instance (the limit set to 0 in a user namespace of our own) the notice
// says that nothing inside is watched, not that a watch limit was reached.
TEST_F(SidebarProjectTest, TheTreeSaysWhenNothingCanBeWatched)
{
    if (!runInOwnNamespace({}, "echo 0 > /proc/sys/user/max_inotify_instances"))
        return;
    sidebar.setProjectPath(QString());
    sidebar.setProjectPath(project.path());
    ASSERT_TRUE(waitUntil([&] { return sidebar.mainArea() == Area::Tree; }));
    EXPECT_TRUE(waitUntil([&] { return sidebar.treeNotice().contains(QStringLiteral("no inotify instance")); }))
        << sidebar.treeNotice().toStdString();
    EXPECT_FALSE(sidebar.treeNotice().contains(QStringLiteral("max_user_watches")));
}

} // namespace
} // namespace qmtest
