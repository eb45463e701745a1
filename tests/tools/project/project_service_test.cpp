#include "tools/project/project_service.h"

#include "tools/deep_folders.h"
#include "tools/directory_entries.h"
#include "tools/project/link_traps.h"
#include "tools/project/own_namespace.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qm {
namespace {

constexpr int kWaitMs = 10000;

int countFiles(const FileNode& node)
{
    int count = node.isDirectory ? 0 : 1;
    if (node.children)
        for (const FileNode& child : *node.children)
            count += countFiles(child);
    return count;
}

void collectIds(const FileNode& node, std::set<QUuid>& ids)
{
    ids.insert(node.id);
    if (node.children)
        for (const FileNode& child : *node.children)
            collectIds(child, ids);
}

bool treeHasFiles(const ProjectService& service, int files)
{
    return service.fileTree() && countFiles(*service.fileTree()) == files;
}

// Opens a folder and waits until its first tree is published and watched.
void openAndWait(ProjectService& service, const QString& folder)
{
    QSignalSpy indexing(&service, &ProjectService::isIndexingChanged);
    service.openProject(QUrl::fromLocalFile(folder));
    ASSERT_TRUE(service.isIndexing());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !service.isIndexing(); }, kWaitMs));
    EXPECT_EQ(indexing.count(), 2);
    EXPECT_TRUE(service.isWatching());
}

std::vector<SearchResult> await(QFuture<std::vector<SearchResult>> future)
{
    EXPECT_TRUE(QTest::qWaitFor([&] { return future.isFinished(); }, kWaitMs));
    return future.resultCount() == 1 ? future.result() : std::vector<SearchResult>{};
}

TEST(ProjectServiceTest, NothingOpen)
{
    ProjectService service;
    QSignalSpy trees(&service, &ProjectService::fileTreeChanged);
    service.reload();
    QTest::qWait(50);
    EXPECT_EQ(trees.count(), 0);
    EXPECT_FALSE(service.fileTree().has_value());
    QFuture<std::vector<SearchResult>> hits = service.search("x", SearchScope::filenames);
    EXPECT_TRUE(hits.isFinished());
    EXPECT_TRUE(hits.result().empty());
}

TEST(ProjectServiceTest, OpenPublishesTreeAndWatchesFolders)
{
    qmtest::TempDir dir;
    dir.write("src/main.py", "print()\n");
    dir.write("node_modules/x/y.js", "x");
    ProjectService service;
    QSignalSpy url(&service, &ProjectService::projectUrlChanged);
    openAndWait(service, dir.path());
    EXPECT_EQ(url.count(), 1);
    EXPECT_EQ(service.projectUrl(), QUrl::fromLocalFile(dir.path()));
    ASSERT_TRUE(service.fileTree());
    EXPECT_EQ(countFiles(*service.fileTree()), 1);
    EXPECT_TRUE(service.watchesAvailable());

    // Reopening the same folder keeps the URL (no change signal) and indexes again.
    openAndWait(service, dir.path());
    EXPECT_EQ(url.count(), 1);
}

TEST(ProjectServiceTest, ChangeOnDiskShowsAfterOneCoalescedRebuild)
{
    qmtest::TempDir dir;
    dir.write("a.txt", "x");
    dir.write("sub/b.txt", "x");
    ProjectService service;
    openAndWait(service, dir.path());
    std::set<QUuid> before;
    collectIds(*service.fileTree(), before);

    QSignalSpy trees(&service, &ProjectService::fileTreeChanged);
    dir.write("sub/new.md", "x");
    dir.write("c.txt", "x");
    ASSERT_TRUE(QTest::qWaitFor([&] { return treeHasFiles(service, 4); }, kWaitMs));
    QTest::qWait(1200);
    EXPECT_EQ(trees.count(), 1);
    EXPECT_FALSE(service.isIndexing());

    std::set<QUuid> after;
    collectIds(*service.fileTree(), after);
    for (const QUuid& id : after)
        EXPECT_EQ(before.count(id), 0u);

    // A folder made after the open is watched too.
    QDir(dir.path()).mkpath("later");
    ASSERT_TRUE(QTest::qWaitFor([&] { return trees.count() >= 2; }, kWaitMs));
    QTest::qWait(1200);
    dir.write("later/inside.txt", "x");
    EXPECT_TRUE(QTest::qWaitFor([&] { return treeHasFiles(service, 5); }, kWaitMs));
}

TEST(ProjectServiceTest, BurstOfCreationsCausesFewRebuilds)
{
    qmtest::TempDir dir;
    ProjectService service;
    openAndWait(service, dir.path());
    QSignalSpy trees(&service, &ProjectService::fileTreeChanged);
    for (int i = 0; i < 5000; ++i)
        dir.write(QStringLiteral("f%1.txt").arg(i), "x");
    ASSERT_TRUE(QTest::qWaitFor([&] { return treeHasFiles(service, 5000); }, kWaitMs));
    QTest::qWait(1200);
    EXPECT_GE(trees.count(), 1);
    EXPECT_LE(trees.count(), 4);
}

// Later events do not push the batch back, so a writer that never pauses still sees rebuilds.
TEST(ProjectServiceTest, ContinuousWriterDoesNotStarveRebuilds)
{
    qmtest::TempDir dir;
    ProjectService service;
    openAndWait(service, dir.path());
    QSignalSpy trees(&service, &ProjectService::fileTreeChanged);
    for (int i = 0; i < 50; ++i) {
        dir.write(QStringLiteral("w%1.txt").arg(i), "x");
        QTest::qWait(50);
    }
    EXPECT_GE(trees.count(), 2);
    EXPECT_TRUE(QTest::qWaitFor([&] { return treeHasFiles(service, 50); }, kWaitMs));
}

TEST(ProjectServiceTest, LinksNeverWalkTheMachine)
{
    qmtest::TempDir dir;
    ASSERT_TRUE(qmtest::makeLinkTraps(dir, "needle.txt", "needle\n", "alias.txt"));
    ProjectService service;
    openAndWait(service, dir.path());
    EXPECT_EQ(countFiles(*service.fileTree()), 2); // real/needle.txt and alias.txt
    EXPECT_EQ(await(service.search("needle", SearchScope::contents)).size(), 2u);
    EXPECT_EQ(await(service.search("needle", SearchScope::filenames)).size(), 1u);
}

TEST(ProjectServiceTest, NewSearchSupersedesTheLastOne)
{
    qmtest::TempDir dir;
    for (int i = 0; i < 300; ++i)
        dir.write(QStringLiteral("d%1/file%1.txt").arg(i), "some text\n");
    ProjectService service;
    openAndWait(service, dir.path());

    QFuture<std::vector<SearchResult>> first = service.search("text", SearchScope::contents);
    QFuture<std::vector<SearchResult>> second = service.search("file29", SearchScope::filenames);
    const std::vector<SearchResult> hits = await(second);
    ASSERT_TRUE(QTest::qWaitFor([&] { return first.isFinished(); }, kWaitMs));
    EXPECT_TRUE(first.isCanceled());
    EXPECT_EQ(first.resultCount(), 0);
    ASSERT_EQ(hits.size(), 11u); // file29 and file290..299
    EXPECT_EQ(hits.front().preview, "file29.txt");
}

QStringList topNames(const ProjectService& service)
{
    QStringList names;
    if (service.fileTree() && service.fileTree()->children)
        for (const FileNode& child : *service.fileTree()->children)
            names << child.name;
    return names;
}

// The tree's files as paths below the root, in the tree's order.
QStringList filePaths(const ProjectService& service)
{
    QStringList paths;
    const std::function<void(const FileNode&, const QString&)> visit = [&](const FileNode& node, const QString& prefix) {
        if (!node.isDirectory)
            paths << prefix + node.name;
        else if (node.children)
            for (const FileNode& child : *node.children)
                visit(child, &node == &*service.fileTree() ? QString() : prefix + node.name + '/');
    };
    if (service.fileTree())
        visit(*service.fileTree(), {});
    return paths;
}

// The project folder itself goes away in several ways and comes back: the service notices
// both without a new open, publishes why it cannot list the folder meanwhile, and watches the
// returned folder's contents again.
TEST(ProjectServiceTest, TheFolderItselfGoingAndComingBackIsNoticed)
{
    qmtest::TempDir dir;
    const QString project = dir.filePath("work/project");
    const QString away = dir.filePath("work/away");
    dir.write("work/project/main.py", "x");
    dir.write("other/other.py", "x");
    const auto moveAway = [&] { return QDir().rename(project, away); };
    const auto moveBack = [&] { return QDir().rename(away, project); };
    struct Case {
        const char* name;
        std::function<bool()> take;
        std::function<bool()> restore;
        FolderProblem problem;
        QStringList namesMeanwhile; // of the tree while it is gone
    };
    // Deleted comes first: it is restored with main.py alone.
    const std::vector<Case> cases = {
        {"deleted", [&] { return QDir(project).removeRecursively(); },
         [&] { return !dir.write("work/project/main.py", "x").isEmpty(); }, FolderProblem::missing, {}},
        {"moved away", moveAway, moveBack, FolderProblem::missing, {}},
        {"the folder above moved",
         [&] { return QDir().rename(dir.filePath("work"), dir.filePath("work2")); },
         [&] { return QDir().rename(dir.filePath("work2"), dir.filePath("work")); }, FolderProblem::missing, {}},
        {"replaced by a file", [&] { return moveAway() && !dir.write("work/project", "file").isEmpty(); },
         [&] { return QFile::remove(project) && moveBack(); }, FolderProblem::notAFolder, {}},
        {"replaced by a link to another folder",
         [&] { return moveAway() && QFile::link(dir.filePath("other"), project); },
         [&] { return QFile::remove(project) && moveBack(); }, FolderProblem::none, {"other.py"}},
        {"replaced by a dangling link", [&] { return moveAway() && QFile::link(dir.filePath("nowhere"), project); },
         [&] { return QFile::remove(project) && moveBack(); }, FolderProblem::missing, {}},
    };
    ProjectService service;
    openAndWait(service, project);
    QSignalSpy problems(&service, &ProjectService::folderProblemChanged);
    int written = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.take());
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return service.folderProblem() == c.problem && topNames(service) == c.namesMeanwhile; }, kWaitMs))
            << int(service.folderProblem()) << topNames(service).join(',').toStdString();
        EXPECT_FALSE(service.isIndexing());
        ASSERT_TRUE(c.restore());
        QStringList expected = {"main.py"};
        for (int i = 0; i < written; ++i)
            expected << QStringLiteral("new%1.py").arg(i);
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return service.folderProblem() == FolderProblem::none && topNames(service) == expected; }, kWaitMs))
            << topNames(service).join(',').toStdString();
        // The returned folder's contents are watched again.
        dir.write(QStringLiteral("work/project/new%1.py").arg(written++), "x");
        expected << QStringLiteral("new%1.py").arg(written - 1);
        EXPECT_TRUE(QTest::qWaitFor([&] { return topNames(service) == expected; }, kWaitMs))
            << topNames(service).join(',').toStdString();
    }
    EXPECT_GE(problems.count(), 2 * 5); // gone and back for every case but the other folder's link
}

// A file system unmounted while its folder is open, the project folder itself or a folder in
// it: the tree shows what lies under the mount point and follows changes there. Mounting needs
// root of a user and mount namespace of our own.
TEST(ProjectServiceTest, AnUnmountedFolderIsNoticed)
{
    if (!qmtest::runInOwnNamespace({"-m"}))
        return;
    qmtest::TempDir dir;
    dir.write("project/main.py", "x");
    dir.write("project/sub/under.py", "x");
    struct Case {
        const char* mountPoint;
        QStringList namesMounted;
        QStringList namesUnmounted;
    };
    const std::vector<Case> cases = {
        {"project/sub", {"main.py", "sub/mounted.py"}, {"main.py", "sub/under.py"}},
        {"project", {"mounted.py"}, {"main.py", "sub/under.py"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mountPoint);
        const QByteArray mountPoint = QFile::encodeName(dir.filePath(c.mountPoint));
        ASSERT_EQ(::mount("tmpfs", mountPoint.constData(), "tmpfs", 0, nullptr), 0) << std::strerror(errno);
        dir.write(QString::fromUtf8(c.mountPoint) + "/mounted.py", "x");
        ProjectService service;
        openAndWait(service, dir.filePath("project"));
        EXPECT_EQ(filePaths(service), c.namesMounted);

        ASSERT_EQ(::umount2(mountPoint.constData(), 0), 0) << std::strerror(errno);
        EXPECT_TRUE(QTest::qWaitFor([&] { return filePaths(service) == c.namesUnmounted; }, kWaitMs))
            << filePaths(service).join(',').toStdString();
        // What lies under the mount point is watched now.
        dir.write("project/sub/new.py", "x");
        EXPECT_TRUE(QTest::qWaitFor([&] { return filePaths(service).contains("sub/new.py"); }, kWaitMs))
            << filePaths(service).join(',').toStdString();
        ASSERT_TRUE(QFile::remove(dir.filePath("project/sub/new.py")));
    }
}

// No inotify instance left (the limit set to 0 in a user namespace of our own): the tree is
// still built and published, and the service says that nothing is watched.
TEST(ProjectServiceTest, NoInotifyInstanceMeansNothingIsWatched)
{
    if (!qmtest::runInOwnNamespace({}, "echo 0 > /proc/sys/user/max_inotify_instances"))
        return;
    qmtest::TempDir dir;
    dir.write("src/main.py", "x");
    ProjectService service;
    QSignalSpy availability(&service, &ProjectService::watchesAvailableChanged);
    openAndWait(service, dir.path());
    EXPECT_EQ(countFiles(*service.fileTree()), 1);
    EXPECT_FALSE(service.watchesAvailable());
    EXPECT_EQ(availability.count(), 1);
}

// A chain of folders far deeper than any real project, with a link back up inside it: the
// tree stops at the depth limit and says so, and its watches stay as many as its folders.
TEST(ProjectServiceTest, DeepChainOfFoldersIsCutAndSaysSo)
{
    const qmtest::FolderChain chain(3000, 40, 20);
    ASSERT_TRUE(chain.ok());
    ProjectService service;
    openAndWait(service, chain.top());
    EXPECT_TRUE(service.treeDepthLimited());
    EXPECT_EQ(service.unwatchedFolders(), 0);
    EXPECT_EQ(service.folderProblem(), FolderProblem::none);
    EXPECT_EQ(countFiles(*service.fileTree()), 1); // near.txt; bottom.txt is far below the limit
}

} // namespace
} // namespace qm
