#include "tools/project/folder_watcher.h"

#include "support/temp_dir.h"
#include "tools/project/own_namespace.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace qm::project {
namespace {

int g_projectWarnings = 0;

void countProjectWarnings(QtMsgType type, const QMessageLogContext& context, const QString&)
{
    if (type == QtWarningMsg && context.category && QByteArray(context.category) == "quillmoor.project")
        ++g_projectWarnings;
}

TEST(FolderWatcherTest, LaterEventsDoNotPushTheBatchBack)
{
    FolderWatcher watcher(std::chrono::milliseconds(300));
    QSignalSpy batches(&watcher, &FolderWatcher::changed);
    for (int i = 0; i < 10; ++i) {
        watcher.poke();
        QTest::qWait(50);
    }
    // At least 500 ms of steady events: the first batch ended 300 ms after the first event,
    // a timer that restarted on every event would not have fired yet.
    EXPECT_GE(batches.count(), 1);
    QTest::qWait(400);
    EXPECT_GE(batches.count(), 2);
    EXPECT_LE(batches.count(), 3);
}

TEST(FolderWatcherTest, FoldersGoneBeforeTheirWatchAreNoRefusal)
{
    qmtest::TempDir dir;
    dir.write("a/x", "x");
    FolderWatcher watcher(std::chrono::milliseconds(100));
    g_projectWarnings = 0;
    const QtMessageHandler previous = qInstallMessageHandler(countProjectWarnings);
    EXPECT_EQ(watcher.setFolders({dir.path(), dir.filePath("gone-1")}), 1);
    EXPECT_EQ(watcher.setFolders({dir.path(), dir.filePath("a"), dir.filePath("gone-2")}), 1);
    qInstallMessageHandler(previous);
    EXPECT_EQ(g_projectWarnings, 0);
    EXPECT_EQ(watcher.refusedCount(), 0);
    EXPECT_EQ(watcher.folders().size(), 2);

    QSignalSpy batches(&watcher, &FolderWatcher::changed);
    dir.write("a/y", "y");
    EXPECT_TRUE(batches.wait(5000));

    EXPECT_EQ(watcher.setFolders({dir.path()}), 0); // dropping a folder adds nothing
    EXPECT_EQ(watcher.folders(), QStringList({dir.path()}));
}

// A folder removed and made again at its path is a new folder: it is watched again.
TEST(FolderWatcherTest, AFolderMadeAgainIsWatchedAgain)
{
    qmtest::TempDir dir;
    const QString folder = QFileInfo(dir.write("a/x", "x")).absolutePath();
    FolderWatcher watcher(std::chrono::milliseconds(50));
    QSignalSpy batches(&watcher, &FolderWatcher::changed);
    watcher.setFolders({dir.path(), folder});
    ASSERT_TRUE(QDir(folder).removeRecursively());
    EXPECT_TRUE(batches.wait(5000));
    QTest::qWait(100); // the gone folder's watch has ended by now
    ASSERT_TRUE(QDir().mkpath(folder));
    EXPECT_EQ(watcher.setFolders({dir.path(), folder}), 1);

    batches.clear();
    dir.write("a/y", "y");
    EXPECT_TRUE(batches.wait(5000));
}

// A folder reached by two paths (a link) has one watch: dropping one path keeps the other's.
TEST(FolderWatcherTest, DroppingOnePathOfAFolderKeepsTheOther)
{
    qmtest::TempDir dir;
    const QString folder = QFileInfo(dir.write("real/x", "x")).absolutePath();
    ASSERT_TRUE(QFile::link(folder, dir.filePath("alias")));
    FolderWatcher watcher(std::chrono::milliseconds(50));
    EXPECT_EQ(watcher.setFolders({folder, dir.filePath("alias")}), 2);
    EXPECT_EQ(watcher.setFolders({folder}), 0);

    QSignalSpy batches(&watcher, &FolderWatcher::changed);
    dir.write("real/y", "y");
    EXPECT_TRUE(batches.wait(5000));

    // And a path left out of the set no longer reports.
    watcher.setFolders({dir.path()});
    QTest::qWait(100);
    batches.clear();
    dir.write("real/z", "z");
    EXPECT_FALSE(batches.wait(300));
}

// More folders than are watched at once go on a thread of their own: later calls wait their
// turn, the folders report once watched, and the tree is rebuilt for what was written before.
TEST(FolderWatcherTest, ManyFoldersAreWatchedInTheBackgroundInOrder)
{
    // 5,000 paths to 100 folders (each spelt with 0 to 49 trailing slashes): few folders to make.
    qmtest::TempDir dir;
    QStringList folders;
    for (int i = 0; i < 100; ++i) {
        const QString folder = dir.filePath(QStringLiteral("f%1").arg(i));
        ASSERT_TRUE(QDir().mkdir(folder));
        for (int slashes = 0; slashes < 50; ++slashes)
            folders << folder + QString(slashes, '/');
    }
    FolderWatcher watcher(std::chrono::milliseconds(50));
    QSignalSpy synced(&watcher, &FolderWatcher::synced);
    QSignalSpy batches(&watcher, &FolderWatcher::changed);
    watcher.watch(folders, false);
    EXPECT_TRUE(synced.isEmpty()); // not on this thread
    ASSERT_TRUE(QTest::qWaitFor([&] { return synced.count() == 1; }, 10000));
    EXPECT_EQ(watcher.folders().size(), 5000);
    EXPECT_EQ(watcher.refusedCount(), 0);
    EXPECT_TRUE(batches.wait(5000));

    // Dropping them is background work too, and a small set asked for meanwhile comes after it.
    watcher.watch({}, false);
    watcher.watch({folders.last()}, false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return synced.count() == 3; }, 10000));
    EXPECT_EQ(watcher.folders(), QStringList{folders.last()});
    batches.clear();
    dir.write(QStringLiteral("f99/new.txt"), "x");
    EXPECT_TRUE(batches.wait(5000));
}

// The system's watch limit, lowered to 4 in a user namespace of its own (the machine's limit
// is left alone): the test runs itself there.
TEST(FolderWatcherTest, RefusedFoldersAreReportedOnceAndTheRestStillWork)
{
    if (!qmtest::runInOwnNamespace({}, "echo 4 > /proc/sys/user/max_inotify_watches"))
        return;
    qmtest::TempDir dir;
    QStringList folders = {dir.path()};
    for (int i = 0; i < 8; ++i)
        folders << QFileInfo(dir.write(QStringLiteral("f%1/x").arg(i), "x")).absolutePath();
    FolderWatcher watcher(std::chrono::milliseconds(100));
    g_projectWarnings = 0;
    const QtMessageHandler previous = qInstallMessageHandler(countProjectWarnings);
    const int added = watcher.setFolders(folders);
    EXPECT_GE(watcher.refusedCount(), 5);
    EXPECT_EQ(added + watcher.refusedCount(), 9);
    folders << QFileInfo(dir.write("g/x", "x")).absolutePath();
    watcher.setFolders(folders);
    qInstallMessageHandler(previous);
    EXPECT_EQ(g_projectWarnings, 1);
    EXPECT_EQ(watcher.refusedCount(), 9 + 1 - added);

    // The folders it did watch still report.
    QSignalSpy batches(&watcher, &FolderWatcher::changed);
    ASSERT_FALSE(watcher.folders().isEmpty());
    QFile file(watcher.folders().first() + "/new.txt");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    EXPECT_TRUE(batches.wait(5000));
}

// No inotify instance left for the watcher (the limit set to 0 in a user namespace of its own):
// every folder counts as unwatched, and nothing fails.
TEST(FolderWatcherTest, NoInotifyInstanceLeavesEveryFolderUnwatched)
{
    if (!qmtest::runInOwnNamespace({}, "echo 0 > /proc/sys/user/max_inotify_instances"))
        return;
    qmtest::TempDir dir;
    dir.write("a/x", "x");
    FolderWatcher watcher(std::chrono::milliseconds(50));
    EXPECT_EQ(watcher.setFolders({dir.path(), dir.filePath("a")}), 0);
    EXPECT_EQ(watcher.refusedCount(), 2);
    EXPECT_TRUE(watcher.folders().isEmpty());
}

} // namespace
} // namespace qm::project
