// Writes a long-history store for trying the application by hand:
//   bench_long_history_store <data folder>
// makes <data folder>/Quillmoor/sessions.store (run the application with XDG_DATA_HOME set to
// that folder). Never point it at a real data folder: the store there is replaced.
#include "long_store.h"

#include "../process_status.h"
#include "model/session_store.h"

#include <QGuiApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>

#include <cstdio>

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <data folder under /tmp>\n", argv[0]);
        return 2;
    }
    const QString folder = QDir(QString::fromLocal8Bit(argv[1])).filePath(QStringLiteral("Quillmoor"));
    QElapsedTimer timer;
    timer.start();
    try {
        const qm::bench::LongStore store =
            qm::bench::writeLongStore(QDir(folder).filePath(QStringLiteral("sessions.store")), qm::bench::LongStoreShape{});
        std::printf("wrote %s (%lld MB) in %lld ms; long conversation %s\n", qPrintable(store.path),
                    static_cast<long long>(QFileInfo(store.path).size() >> 20), static_cast<long long>(timer.elapsed()),
                    qPrintable(store.longSession.toString(QUuid::WithoutBraces)));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "could not write the store: %s\n", error.what());
        return 1;
    }
    return 0;
}
