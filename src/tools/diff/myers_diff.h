#pragma once

#include <QFuture>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <vector>

// The line diff shown for a pending file change: a shortest edit script between two lists of
// lines (Myers' O(ND) greedy search; deletes before inserts among equally short scripts), and
// the display lines built from it.
namespace qm::MyersDiff {

enum class Op { keep, delete_, insert };

// One display line: a kept line carries the old list's text.
struct Line {
    QString text;
    Op op = Op::keep;

    friend bool operator==(const Line&, const Line&) = default;
};

// When neither the search's trace nor its prefix table fits this much memory, the search switches
// to a linear-space variant, which still yields a shortest script (possibly a different one of
// equal length).
inline constexpr std::size_t kDefaultTraceBudgetBytes = std::size_t(256) << 20;

// The script that turns `oldLines` into `newLines`: consumes both lists exactly with the fewest
// deletes and inserts. Pure and thread-safe; callers split texts into lines themselves.
std::vector<Op> diff(const QStringList& oldLines, const QStringList& newLines);

// As diff(), with the memory budget given (0 forces the linear-space variant).
std::vector<Op> diff(const QStringList& oldLines, const QStringList& newLines, std::size_t traceBudgetBytes);

// One display line per script entry. A script that does not fit the lists ends early.
std::vector<Line> lines(const QStringList& oldLines, const QStringList& newLines, const std::vector<Op>& ops);

// Computes diff() and lines() on the global thread pool; call from any thread. Cancelling the
// future stops the search early, and a cancelled future carries no result; so does a future
// whose computation failed (out of memory), after a warning in the log.
QFuture<std::vector<Line>> linesAsync(QStringList oldLines, QStringList newLines);

} // namespace qm::MyersDiff
