// Makes a project of 40,000 folders under /tmp and times how long the GUI thread is held while
// the project's watcher watches all of them, then drops them all (switching projects), against
// QFileSystemWatcher adding and removing the same folders in the same run.
//
// Usage: bench_folder_watch [folders] (default 40000)

#include "tools/project/folder_watcher.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileSystemWatcher>
#include <QProcess>

#include <cstdio>

namespace {

const QString kRoot = QStringLiteral("/tmp/qm-bench-folder-watch");

// Returns the root, then each group folder followed by its up to 100 folders, parents always
// before children. `count` covers the root and the leaf folders but not the groups: 40000 gives 1
// + 39,999 + 400 = 40,400 paths. mkpath also succeeds on folders that exist, so a later run can
// reuse the tree.
QStringList makeFolders(int count)
{
    QStringList folders{kRoot};
    for (int i = 0; i < count - 1; ++i) {
        const QString folder = kRoot + QStringLiteral("/group%1/folder%2").arg(i / 100).arg(i);
        if (!QDir().mkpath(folder)) {
            std::fprintf(stderr, "cannot make %s\n", qPrintable(folder));
            std::exit(1);
        }
        // True for the first folder of a group (0, 100, 200), so each group is listed once.
        if (i % 100 == 0)
            folders << kRoot + QStringLiteral("/group%1").arg(i / 100);
        folders << folder;
    }
    return folders;
}

// Empty when uptime cannot be run; the benchmark goes on without it.
QString load()
{
    QProcess uptime;
    uptime.start(QStringLiteral("uptime"), {});
    uptime.waitForFinished();
    return QString::fromUtf8(uptime.readAllStandardOutput()).trimmed();
}

// Times one call on the calling thread. No events are served in between, so this is how long the
// step itself holds the thread.
template<typename Step>
double milliseconds(Step&& step)
{
    QElapsedTimer clock;
    clock.start();
    step();
    return clock.nsecsElapsed() / 1e6;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Text that is not a number becomes 0, which leaves just the root in the list.
    const int count = argc > 1 ? std::atoi(argv[1]) : 40000;
    const QStringList folders = makeFolders(count);
    std::printf("%lld folders under %s; load: %s\n", static_cast<long long>(folders.size()), qPrintable(kRoot),
                qPrintable(load()));

    double oursAdd = 0;
    double oursDrop = 0;
    {
        // The scope ends this watcher before the Qt one is made, so they never hold watches on the
        // same folders at once. Its destruction falls outside both timings.
        qm::project::FolderWatcher watcher;
        oursAdd = milliseconds([&] { watcher.setFolders(folders); });
        if (watcher.refusedCount() > 0)
            std::printf("note: the system refused %d watches (fs.inotify.max_user_watches)\n", watcher.refusedCount());
        oursDrop = milliseconds([&] { watcher.setFolders({}); });
    }
    double qtAdd = 0;
    double qtDrop = 0;
    {
        QFileSystemWatcher watcher;
        qtAdd = milliseconds([&] { watcher.addPaths(folders); });
        qtDrop = milliseconds([&] { watcher.removePaths(folders); });
    }
    // Below 1 means ours was faster: 50 ms against 200 ms prints 0.250.
    std::printf("watch all:  ours %8.1f ms   QFileSystemWatcher %8.1f ms   ratio %.3f\n", oursAdd, qtAdd,
                oursAdd / qtAdd);
    std::printf("drop all:   ours %8.1f ms   QFileSystemWatcher %8.1f ms   ratio %.3f\n", oursDrop, qtDrop,
                oursDrop / qtDrop);
    std::printf("load after: %s\n", qPrintable(load()));
    return 0;
}
