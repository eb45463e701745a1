#pragma once

#include "backends/backend_discovery.h"

#include "backend_test_support.h"

#include <QStringList>

namespace qm::test {

// One entry as "kind host port loopback", for readable comparisons.
inline QString describe(const DiscoveredBackend& entry)
{
    static const char* kinds[] = {"sablewrenServe", "ollama", "lmStudio", "manual"};
    return QStringLiteral("%1 %2 %3 %4")
        .arg(QString::fromLatin1(kinds[static_cast<int>(entry.kind)]), entry.host)
        .arg(entry.port)
        .arg(entry.isLoopback ? "loopback" : "remote");
}

inline QStringList describe(const QList<DiscoveredBackend>& list)
{
    QStringList out;
    for (const DiscoveredBackend& entry : list)
        out << describe(entry);
    out.sort();
    return out;
}

// Reads lists until one satisfies `done` or the deadline passes; returns every list read.
template<class Done>
QList<QList<DiscoveredBackend>> readListsUntil(DiscoveryStream& stream, Done done,
                                               std::chrono::seconds limit = std::chrono::seconds(15))
{
    Deadline deadline(limit);
    QList<QList<DiscoveredBackend>> lists;
    try {
        while (auto list = stream.next(deadline.token())) {
            lists.append(*list);
            if (done(*list))
                break;
        }
    } catch (const CancelledError&) {
        ADD_FAILURE() << "discovery did not find what was expected in time";
    }
    return lists;
}

// Every list repeats the entries of the list before it, in order and with the same ids.
inline void expectIdsKept(const QList<QList<DiscoveredBackend>>& lists)
{
    for (qsizetype i = 1; i < lists.size(); ++i) {
        ASSERT_EQ(lists[i].size(), lists[i - 1].size() + 1) << "list " << i << " should add one entry";
        for (qsizetype j = 0; j < lists[i - 1].size(); ++j) {
            EXPECT_EQ(lists[i][j].id, lists[i - 1][j].id) << "list " << i << " entry " << j;
            EXPECT_EQ(describe(lists[i][j]), describe(lists[i - 1][j]));
        }
    }
}

} // namespace qm::test
