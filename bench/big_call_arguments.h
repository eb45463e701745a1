#pragma once

// What the benchmarks of huge tool-call arguments share: a write_file call's arguments of a given
// size, the median time of a piece of work, and the longest stall of the GUI thread while work
// it started finishes.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cstdlib>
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

// The median time of one JSON parse of `arguments` (what the GUI thread once did per card or row).
inline double jsonParseMs(const QByteArray& arguments)
{
    return medianMs([&] {
        if (!QJsonDocument::fromJson(arguments).isObject())
            std::abort();
    });
}

// The GUI thread's longest time away from its events while `start()` runs and until `done()`
// holds, serving events in between; and the time until `done()` held.
struct StallFigures {
    double longestMs = 0;
    double untilDoneMs = 0;
};
template <typename Start, typename Done>
StallFigures guiStall(Start start, Done done)
{
    QElapsedTimer total;
    total.start();
    QElapsedTimer sinceEvents;
    sinceEvents.start();
    StallFigures figures;
    const auto turn = [&] {
        figures.longestMs = std::max(figures.longestMs, double(sinceEvents.nsecsElapsed()) / 1e6);
        sinceEvents.restart();
    };
    start();
    turn();
    while (!done()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        turn();
    }
    figures.untilDoneMs = double(total.nsecsElapsed()) / 1e6;
    return figures;
}

// The figures of the run with the median longest stall.
template <typename Run>
StallFigures medianStall(Run run, int runs = 5)
{
    std::vector<StallFigures> all;
    for (int i = 0; i < runs; ++i)
        all.push_back(run());
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.longestMs < b.longestMs; });
    return all[all.size() / 2];
}

} // namespace qm::bench
