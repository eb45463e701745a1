#pragma once

// What the benchmarks of huge tool-call arguments share: a write_file call's arguments of a given
// size, and the median time of a piece of work.
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <vector>

namespace qm::bench {

// {"path": "src/generated/big.txt", "content": <about contentBytes of code lines>}, compact.
inline QByteArray writeFileArguments(qsizetype contentBytes)
{
    QString content;
    content.reserve(contentBytes);
    while (content.size() < contentBytes)
        content += QStringLiteral("    let value = compute(42, \"text for a line\") // comment\n");
    return QJsonDocument(QJsonObject{{"path", "src/generated/big.txt"}, {"content", content}})
        .toJson(QJsonDocument::Compact);
}

// The median of `runs` timings of `work`, in milliseconds.
template <typename Work>
double medianMs(Work work, int runs = 5)
{
    std::vector<double> times;
    for (int run = 0; run < runs; ++run) {
        QElapsedTimer timer;
        timer.start();
        work();
        times.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

} // namespace qm::bench
