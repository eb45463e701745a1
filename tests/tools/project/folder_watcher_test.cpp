#include "tools/project/folder_watcher.h"

#include "support/temp_dir.h"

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

TEST(FolderWatcherTest, RefusedFoldersAreReportedOnceAndTheRestStillWork)
{
    qmtest::TempDir dir;
    dir.write("a/x", "x");
    FolderWatcher watcher(std::chrono::milliseconds(100));
    g_projectWarnings = 0;
    const QtMessageHandler previous = qInstallMessageHandler(countProjectWarnings);
    EXPECT_EQ(watcher.setFolders({dir.path(), dir.filePath("gone-1")}), 1);
    EXPECT_EQ(watcher.setFolders({dir.path(), dir.filePath("a"), dir.filePath("gone-2")}), 1);
    qInstallMessageHandler(previous);
    EXPECT_EQ(g_projectWarnings, 1);
    EXPECT_EQ(watcher.folders().size(), 2);

    QSignalSpy batches(&watcher, &FolderWatcher::changed);
    dir.write("a/y", "y");
    EXPECT_TRUE(batches.wait(5000));

    EXPECT_EQ(watcher.setFolders({dir.path()}), 0); // dropping a folder adds nothing
    EXPECT_EQ(watcher.folders(), QStringList({dir.path()}));
}

} // namespace
} // namespace qm::project
