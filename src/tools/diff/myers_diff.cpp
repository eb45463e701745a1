#include "tools/diff/myers_diff.h"

#include "platform/logging.h"
#include "tools/diff/diff_core.h"
#include "tools/diff/prefix_table.h"

#include <QHash>
#include <QPromise>
#include <QThreadPool>

#include <exception>
#include <limits>
#include <memory>
#include <optional>

namespace qm::MyersDiff {
namespace {

// Equal lines get equal numbers, so the search compares integers.
struct Interned {
    std::vector<int> oldIds;
    std::vector<int> newIds;
    int distinct = 0;
};

Interned intern(const QStringList& oldLines, const QStringList& newLines)
{
    Interned result;
    QHash<QStringView, int> ids;
    ids.reserve(oldLines.size() + newLines.size());
    int distinct = 0;
    const auto idOf = [&ids, &distinct](const QString& line) {
        int& slot = ids[QStringView(line)]; // stores id + 1; 0 means new
        if (slot == 0)
            slot = ++distinct;
        return slot - 1;
    };
    result.oldIds.reserve(std::size_t(oldLines.size()));
    for (const QString& line : oldLines)
        result.oldIds.push_back(idOf(line));
    result.newIds.reserve(std::size_t(newLines.size()));
    for (const QString& line : newLines)
        result.newIds.push_back(idOf(line));
    result.distinct = distinct;
    return result;
}

// After the common prefix, the lists are X + S and Y + S with S their longest common suffix.
// When X, Y and S share no line, the greedy search meets no match before reaching the start of
// S, so its script is: delete X, insert Y, keep S. Returns the length of S then, else none.
std::optional<std::size_t> separableSuffix(const Interned& lines, std::size_t prefix)
{
    const std::size_t n = lines.oldIds.size();
    const std::size_t m = lines.newIds.size();
    std::size_t suffix = 0;
    while (suffix < n - prefix && suffix < m - prefix && lines.oldIds[n - 1 - suffix] == lines.newIds[m - 1 - suffix])
        ++suffix;
    // Where each line occurs: bit 0 in X, bit 1 in Y, bit 2 in S.
    std::vector<unsigned char> seen(std::size_t(lines.distinct), 0);
    for (std::size_t i = prefix; i < n; ++i)
        seen[std::size_t(lines.oldIds[i])] |= i < n - suffix ? 1 : 4;
    for (std::size_t j = prefix; j < m - suffix; ++j)
        seen[std::size_t(lines.newIds[j])] |= 2;
    for (const unsigned char where : seen)
        if (where != 0 && where != 1 && where != 2 && where != 4)
            return std::nullopt;
    return suffix;
}

// The passes of the greedy search that visit about `steps` diagonals: pass d visits d + 1.
int passesCosting(std::size_t steps)
{
    int passes = 0;
    for (std::size_t visited = 0; visited < steps; visited += std::size_t(passes) + 1)
        ++passes;
    return passes;
}

std::vector<Op> computeScript(const QStringList& oldLines, const QStringList& newLines, std::size_t budgetBytes,
                              const core::StopCheck& stop)
{
    const Interned lines = intern(oldLines, newLines);
    const std::size_t n = lines.oldIds.size();
    const std::size_t m = lines.newIds.size();

    // The greedy search follows the common prefix in its first pass, so taking it off first
    // leaves the script unchanged.
    std::size_t prefix = 0;
    while (prefix < n && prefix < m && lines.oldIds[prefix] == lines.newIds[prefix])
        ++prefix;

    std::vector<Op> script;
    script.reserve(std::max(n, m) + 16);
    script.insert(script.end(), prefix, Op::keep);

    if (const std::optional<std::size_t> suffix = separableSuffix(lines, prefix)) {
        script.insert(script.end(), n - prefix - *suffix, Op::delete_);
        script.insert(script.end(), m - prefix - *suffix, Op::insert);
        script.insert(script.end(), *suffix, Op::keep);
        return script;
    }

    const int* a = lines.oldIds.data() + prefix;
    const int* b = lines.newIds.data() + prefix;
    const int restOld = int(n - prefix);
    const int restNew = int(m - prefix);
    // Few changes: the greedy search is quickest. Past the passes that cost as much as the
    // prefix table, the table gives the same script; past the budget, the linear variant.
    core::PrefixTable table(a, restOld, b, restNew);
    const bool tableFits = table.bytes() <= budgetBytes;
    const int passLimit = tableFits ? passesCosting(table.work()) : std::numeric_limits<int>::max();
    if (core::traceSearch(a, restOld, b, restNew, budgetBytes, passLimit, stop, script))
        return script;
    if (tableFits) {
        table.build(stop);
        core::tableSearch(table, restOld, restNew, stop, script);
    } else {
        core::linearSearch(a, restOld, b, restNew, stop, script);
    }
    return script;
}

} // namespace

std::vector<Op> diff(const QStringList& oldLines, const QStringList& newLines)
{
    return diff(oldLines, newLines, kDefaultTraceBudgetBytes);
}

std::vector<Op> diff(const QStringList& oldLines, const QStringList& newLines, std::size_t traceBudgetBytes)
{
    return computeScript(oldLines, newLines, traceBudgetBytes, {});
}

std::vector<Line> lines(const QStringList& oldLines, const QStringList& newLines, const std::vector<Op>& ops)
{
    std::vector<Line> result;
    result.reserve(ops.size());
    qsizetype oldIndex = 0;
    qsizetype newIndex = 0;
    for (const Op op : ops) {
        const bool fromOld = op != Op::insert;
        const bool fromNew = op != Op::delete_;
        if ((fromOld && oldIndex >= oldLines.size()) || (fromNew && newIndex >= newLines.size()))
            break;
        result.push_back({fromOld ? oldLines[oldIndex] : newLines[newIndex], op});
        if (fromOld)
            ++oldIndex;
        if (fromNew)
            ++newIndex;
    }
    return result;
}

QFuture<std::vector<Line>> linesAsync(QStringList oldLines, QStringList newLines)
{
    auto promise = std::make_shared<QPromise<std::vector<Line>>>();
    QFuture<std::vector<Line>> future = promise->future();
    promise->start();
    QThreadPool::globalInstance()->start([promise, oldLines = std::move(oldLines), newLines = std::move(newLines)] {
        try {
            const core::StopCheck stop = [&promise] { return promise->isCanceled(); };
            const std::vector<Op> script = computeScript(oldLines, newLines, kDefaultTraceBudgetBytes, stop);
            promise->addResult(lines(oldLines, newLines, script));
        } catch (const core::Stopped&) {
            // cancelled through the future: no result
        } catch (const std::exception& error) {
            qCWarning(lcTools) << "Line diff failed:" << error.what();
            promise->future().cancel();
        }
        promise->finish();
    });
    return future;
}

} // namespace qm::MyersDiff
