// Times search_files against grep -rF on one folder tree, in the same run, and prints the ratio.
// Usage: bench_search_files <tree> [repeats] [case number: run only that case, without grep, for profiling]

#include "platform/cancellation.h"
#include "tools/search_files_tool.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

struct Timing {
    double mean = 0;
    double spread = 0; // standard deviation
};

// Calls work repeats + 1 times and leaves the first call out of the figures. Timed runs of 1 s and
// 3 s give a mean of 2 and a spread of 1; with repeats at 0 both stay 0.
Timing measure(int repeats, const std::function<void()>& work)
{
    work(); // warm the page cache and the code
    std::vector<double> seconds;
    for (int i = 0; i < repeats; ++i) {
        QElapsedTimer timer;
        timer.start();
        work();
        seconds.push_back(double(timer.nsecsElapsed()) / 1e9);
    }
    Timing t;
    for (double s : seconds)
        t.mean += s / double(seconds.size());
    // Needs the finished mean, hence the second loop. Until the square root is taken, spread holds
    // the variance.
    for (double s : seconds)
        t.spread += (s - t.mean) * (s - t.mean) / double(seconds.size());
    t.spread = std::sqrt(t.spread);
    return t;
}

// Returns the number of lines in the tool's result text: two newlines mean 3 lines. The message
// compared below must match the tool's wording exactly, or an empty search would count as one hit.
qsizetype searchFiles(const QString& tree, const char* query, bool caseSensitive)
{
    // Asks for a billion results because grep, on the other side of the comparison, is given no
    // limit.
    const nlohmann::ordered_json args = {
        {"query", query}, {"caseSensitive", caseSensitive}, {"maxResults", 1000000000}};
    const std::string raw = args.dump();
    const qm::ToolResult result = qm::SearchFilesTool::definition().invoke(
        QByteArray::fromStdString(raw), qm::ToolContext{tree, nullptr, nullptr, {}}, qm::CancellationToken());
    if (result.content == QLatin1String("No matches found."))
        return 0;
    return result.content.count(QLatin1Char('\n')) + 1;
}

// Output goes to the null device, so no pipe has to be drained while grep runs. The time includes
// starting the process.
void grep(const QString& tree, const char* query, bool caseSensitive)
{
    QProcess process;
    process.setStandardOutputFile(QProcess::nullDevice());
    // The -- keeps a query that begins with a dash from being read as an option.
    QStringList args = {caseSensitive ? "-rF" : "-rFi", "--", QString::fromUtf8(query), tree};
    process.start("grep", args);
    // -1 waits without a time limit; the default would give up after 30 seconds.
    process.waitForFinished(-1);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <tree> [repeats]\n", argv[0]);
        return 2;
    }
    const QString tree = QString::fromLocal8Bit(argv[1]);
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 5;
    // -1 runs all the cases; 0 to 3 choose one by its position in cases[].
    const int only = argc > 3 ? std::atoi(argv[3]) : -1;

    struct Case {
        const char* name;
        const char* query;
        bool caseSensitive;
    };
    const Case cases[] = {
        {"no match, exact case", "qm_nowhere_to_be_found", true},
        {"no match, ignoring case", "qm_nowhere_to_be_found", false},
        {"frequent, exact case", "return", true},
        {"frequent, ignoring case", "return", false},
    };
    std::printf("%-26s %10s %22s %22s %8s\n", "case", "hits", "search_files (s)", "grep -rF (s)", "ratio");
    for (const Case& c : cases) {
        if (only >= 0) {
            // c is a reference into the array, so comparing addresses tells its position without a
            // counter.
            if (&c == &cases[only]) {
                const Timing ours = measure(repeats, [&] { searchFiles(tree, c.query, c.caseSensitive); });
                std::printf("%-26s %14.3f ± %5.3f\n", c.name, ours.mean, ours.spread);
            }
            continue;
        }
        qsizetype hits = 0;
        // Each run overwrites hits, so the table shows the last run's count.
        const Timing ours = measure(repeats, [&] { hits = searchFiles(tree, c.query, c.caseSensitive); });
        const Timing reference = measure(repeats, [&] { grep(tree, c.query, c.caseSensitive); });
        // The ratio divides the mean times: 0.30 s against 0.20 s prints 1.50x.
        std::printf("%-26s %10lld %14.3f ± %5.3f %14.3f ± %5.3f %7.2fx\n", c.name, (long long)hits, ours.mean,
                    ours.spread, reference.mean, reference.spread, ours.mean / reference.mean);
    }
    std::printf("ratio = search_files time / grep time (grep -rFi for the cases ignoring case); "
                "lower is better, 1.0 is par.\n");
    return 0;
}
