// Writes a session store of about `megabytes` MB (default 140) under /tmp, then opens it as
// start-up does, dropped from the page cache each time: once whole (the reference: the check
// reads the whole file), and once stopped `stopAfterMs` (default 50) after the opening began, as
// quitting then does. Prints how long the opening went on after it was stopped, the ratio
// against the whole opening, and that the stopped opening gave no store and moved nothing.
//   bench_store_check_quit [megabytes] [stopAfterMs]
#include "../page_cache.h"
#include "../process_status.h"
#include "model/model_container.h"
#include "model/sqlite_db.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

void writeStore(const QString& path, int megabytes)
{
    {
        qm::ModelContainer container = qm::makeModelContainer(path, {});
        container.store->insertSession(qm::QMSession::make(QStringLiteral("/p"), QStringLiteral("m"), QStringLiteral("b")));
    }
    // Many small rows over many pages, as a long history is, written in one go.
    qm::SqliteDb db = qm::SqliteDb::open(path);
    const QByteArray rows = QByteArray::number(qint64(megabytes) * 1024 * 1024 / 4096); // about a page each
    db.exec(("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + rows
             + ") INSERT INTO message (session_pk, role, contentJSON) SELECT (SELECT pk FROM session), 'user', "
               "randomblob(2000) FROM n")
                .constData());
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int megabytes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 140;
    const int stopAfterMs = argc > 2 ? std::max(0, std::atoi(argv[2])) : 50;
    QTemporaryDir dir(QStringLiteral("/tmp/qm-store-check-quit-XXXXXX"));
    const QString folder = dir.filePath(QStringLiteral("Quillmoor"));
    const QString path = folder + QStringLiteral("/sessions.store");
    writeStore(path, megabytes);
    const qint64 bytes = QFileInfo(path).size();

    qm::bench::dropFromCache(folder);
    QElapsedTimer clock;
    clock.start();
    const bool whole = qm::makeModelContainer(path, {}).store != nullptr;
    const qint64 wholeMs = clock.elapsed();

    qm::bench::dropFromCache(folder);
    qm::SessionStore::Options options;
    bool stoppedGaveStore = true;
    clock.restart();
    std::thread opening([&] { stoppedGaveStore = qm::makeModelContainer(path, options).store != nullptr; });
    std::this_thread::sleep_for(std::chrono::milliseconds(stopAfterMs));
    QElapsedTimer afterStop;
    afterStop.start();
    options.cancelCheck.cancel();
    opening.join();
    const qint64 afterStopMs = afterStop.elapsed();
    const qsizetype moved = QDir(folder).entryList({QStringLiteral("*.corrupt-*")}).size();

    std::printf("load %s\n", qm::bench::loadAverage().c_str());
    std::printf("store %lld MB, cold; whole opening %lld ms (%s); stopped after %d ms: went on %lld ms, ratio %.3f; "
                "gave a store: %s, files moved aside: %lld\n",
                static_cast<long long>(bytes / (1024 * 1024)), static_cast<long long>(wholeMs), whole ? "ok" : "FAILED",
                stopAfterMs, static_cast<long long>(afterStopMs), double(afterStopMs) / double(std::max<qint64>(1, wholeMs)),
                stoppedGaveStore ? "yes" : "no", static_cast<long long>(moved));
    return whole ? 0 : 1;
}
