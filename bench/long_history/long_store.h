#pragma once

// Writes session stores of real size for the long-history benchmarks and for trying the
// application by hand: many conversations, one very long one, huge messages and screenshots.
#include <QString>
#include <QUuid>

namespace qm::bench {

struct LongStoreShape {
    int sessions = 10000;          // short conversations (two messages each)
    int longMessages = 20000;      // messages of the one long conversation
    int hugeMessages = 3;          // of those, pasted files and tool results of hugeBytes each
    qint64 hugeBytes = 20 << 20;
    int screenshots = 200;         // of those, user messages with one 1600x1000 PNG each
};

// What was written: the long conversation's id, for resuming it.
struct LongStore {
    QString path;
    QUuid longSession;
};

// Creates the store at `path` (an existing one is replaced) through the application's own
// open, so the file has its real schema, then fills it in one transaction.
LongStore writeLongStore(const QString& path, const LongStoreShape& shape);

} // namespace qm::bench
