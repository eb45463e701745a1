// Stores a few messages into a session store whose write lock another connection holds, as the
// GUI thread does for a reply, and prints the longest stall of the event loop and the time the
// stores took, for the store's usual wait and for a reference wait of five seconds.
#include "../process_status.h"
#include "model/session_store.h"
#include "model/sqlite_db.h"
#include "model/stored_message.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <variant>

namespace {

struct Figures {
    qint64 longestStallMs = 0;
    qint64 totalMs = 0;
    int refused = 0;
};

// Opens a store with `busyTimeoutMs`, locks it from another connection and stores `messages`
// messages one event-loop turn apart while a 5 ms timer measures the gaps between its ticks.
Figures measure(const QString& path, int busyTimeoutMs, int messages)
{
    auto opened = qm::SessionStore::open(path, qm::SessionStore::Options{busyTimeoutMs});
    auto store = std::move(std::get<std::unique_ptr<qm::SessionStore>>(opened));
    const qm::QMSession session = qm::QMSession::make(QStringLiteral("/tmp"), QStringLiteral("m"), QStringLiteral("b"));
    store->insertSession(session);

    qm::SqliteDb locker = qm::SqliteDb::open(path);
    locker.exec("BEGIN IMMEDIATE");

    Figures figures;
    QElapsedTimer sinceTick;
    sinceTick.start();
    QTimer ticker;
    ticker.setInterval(5);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        figures.longestStallMs = std::max(figures.longestStallMs, sinceTick.restart());
    });
    ticker.start();

    QElapsedTimer total;
    total.start();
    int stored = 0;
    QTimer storer;
    storer.setInterval(20);
    QObject::connect(&storer, &QTimer::timeout, [&] {
        const qm::Message message = qm::Message::make(qm::Role::assistant, qm::content::Text{QStringLiteral("reply")});
        try {
            store->appendMessage(session.id, qm::QMMessage::make(QStringLiteral("assistant"),
                                                                 qm::StoredMessageContent::fromMessage(message),
                                                                 message.timestamp, {}));
        } catch (const qm::StoreError&) {
            ++figures.refused;
        }
        if (++stored == messages)
            QCoreApplication::quit();
    });
    storer.start();
    QCoreApplication::exec();
    figures.totalMs = total.elapsed();
    locker.exec("COMMIT");
    return figures;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    constexpr int kMessages = 3;
    const Figures now = measure(dir.filePath(QStringLiteral("now.store")), qm::SessionStore::Options{}.busyTimeoutMs, kMessages);
    const Figures before = measure(dir.filePath(QStringLiteral("before.store")), 5000, kMessages);
    std::printf("load %s\n", qm::bench::loadAverage().c_str());
    std::printf("%d messages into a locked store (all refused: now %d, before %d)\n", kMessages, now.refused, before.refused);
    std::printf("longest event-loop stall: now %lld ms, before (5 s wait) %lld ms, ratio %.1f\n",
                static_cast<long long>(now.longestStallMs), static_cast<long long>(before.longestStallMs),
                double(before.longestStallMs) / double(std::max<qint64>(1, now.longestStallMs)));
    std::printf("time to store them: now %lld ms, before %lld ms\n", static_cast<long long>(now.totalMs),
                static_cast<long long>(before.totalMs));
    return 0;
}
