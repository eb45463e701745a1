// Time from starting the application to its first shown window, and to its session store being
// usable, with a long-history store (10,000 conversations, one of 20,000 messages with 20 MB
// pastes and 200 screenshots) against a fresh data folder measured in the same run. The store
// is measured warm (in the page cache) and cold (its pages dropped from the cache first).
//   bench_long_history_startup [scale] [application]
// scale divides the long store's sizes; application defaults to the one built beside this bench.
#include "long_store.h"

#include "../page_cache.h"
#include "../process_status.h"

#include <QGuiApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>


#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

// Milliseconds from the start of the process, or -1 when it never came.
struct StartFigures {
    qint64 windowMs = -1;
    qint64 storeMs = -1;
};

// Starts the application on `dataFolder` and reads its log for the first shown window and the
// store being ready (the log lines of quillmoor.app), then ends it.
StartFigures startOnce(const QString& application, const QString& dataFolder)
{
    QProcess app;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_DATA_HOME"), dataFolder);
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), dataFolder);
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"), QStringLiteral("1"));
    environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("quillmoor.app.info=true"));
    app.setProcessEnvironment(environment);
    app.setProcessChannelMode(QProcess::MergedChannels);
    StartFigures figures;
    QElapsedTimer clock;
    clock.start();
    app.start(application, {});
    QByteArray log;
    while (clock.elapsed() < 60000 && app.state() != QProcess::NotRunning
           && (figures.windowMs < 0 || figures.storeMs < 0)) {
        app.waitForReadyRead(5);
        log += app.readAll();
        if (figures.windowMs < 0 && log.contains("Main window shown"))
            figures.windowMs = clock.elapsed();
        if (figures.storeMs < 0 && log.contains("Session store:"))
            figures.storeMs = clock.elapsed();
    }
    app.terminate();
    if (!app.waitForFinished(5000)) {
        app.kill();
        app.waitForFinished();
    }
    if (figures.windowMs < 0 || figures.storeMs < 0)
        std::fprintf(stderr, "the application did not report both steps; its log:\n%s\n", log.constData());
    return figures;
}

// The middle of three starts.
StartFigures median(const std::function<StartFigures()>& start)
{
    std::vector<StartFigures> runs;
    for (int i = 0; i < 3; ++i)
        runs.push_back(start());
    const auto middle = [&](qint64 StartFigures::*field) {
        std::vector<qint64> values;
        for (const StartFigures& run : runs)
            values.push_back(run.*field);
        std::sort(values.begin(), values.end());
        return values[1];
    };
    return {middle(&StartFigures::windowMs), middle(&StartFigures::storeMs)};
}

void printLine(const char* what, const StartFigures& now, const StartFigures& reference)
{
    std::printf("%-28s window shown after %6lld ms (fresh folder %5lld ms, ratio %5.2f); store usable after %6lld ms\n",
                what, static_cast<long long>(now.windowMs), static_cast<long long>(reference.windowMs),
                double(now.windowMs) / double(std::max<qint64>(1, reference.windowMs)),
                static_cast<long long>(now.storeMs));
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv); // the store's screenshots are painted
    const int scale = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
    const QString application = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QStringLiteral(QM_APPLICATION_PATH);
    qm::bench::LongStoreShape big;
    big.sessions /= scale;
    big.longMessages /= scale;
    big.hugeBytes /= scale;
    big.screenshots /= scale;
    QTemporaryDir dir(QStringLiteral("/tmp/qm-store-startup-XXXXXX"));
    const QString fresh = dir.filePath(QStringLiteral("fresh"));
    const QString long_ = dir.filePath(QStringLiteral("long"));
    try {
        qm::bench::writeLongStore(long_ + QStringLiteral("/Quillmoor/sessions.store"), big);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "could not write the store: %s\n", error.what());
        return 1;
    }
    const qint64 storeBytes = QFileInfo(long_ + QStringLiteral("/Quillmoor/sessions.store")).size();
    startOnce(application, long_); // warms the application's own files
    const StartFigures reference = median([&] {
        QDir(fresh).removeRecursively();
        QDir().mkpath(fresh);
        return startOnce(application, fresh);
    });
    const StartFigures warm = median([&] { return startOnce(application, long_); });
    const StartFigures cold = median([&] {
        qm::bench::dropFromCache(long_ + QStringLiteral("/Quillmoor"));
        return startOnce(application, long_);
    });
    std::printf("load %s\n", qm::bench::loadAverage().c_str());
    std::printf("store of %lld MB: %d conversations, one of %d messages; median of three starts each\n",
                static_cast<long long>(storeBytes >> 20), big.sessions, big.longMessages);
    printLine("fresh data folder", reference, reference);
    printLine("long store, warm", warm, reference);
    printLine("long store, cold", cold, reference);
    return 0;
}
