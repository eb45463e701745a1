/*
 * Turns the line diff of two texts into display rows: both texts are split at line feeds and
 * compared, and each resulting line becomes one row, or several when it is too long.
 */
#include "ui/workspace/diff_rows.h"

#include <algorithm>

namespace qm {

DiffRow toDiffRow(MyersDiff::Line line)
{
    switch (line.op) {
    case MyersDiff::Op::keep:
        return {std::move(line.text), DiffLineKind::context};
    case MyersDiff::Op::delete_:
        return {std::move(line.text), DiffLineKind::removed};
    case MyersDiff::Op::insert:
        return {std::move(line.text), DiffLineKind::added};
    }
    return {std::move(line.text), DiffLineKind::context};
}

QStringList splitDiffLines(const QString& text)
{
    return text.split(QLatin1Char('\n'), Qt::KeepEmptyParts);
}

std::vector<DiffRow> diffRows(const QString& before, const QString& after)
{
    const QStringList oldLines = splitDiffLines(before);
    const QStringList newLines = splitDiffLines(after);
    std::vector<MyersDiff::Line> lines = MyersDiff::lines(oldLines, newLines, MyersDiff::diff(oldLines, newLines));
    std::vector<DiffRow> rows;
    rows.reserve(lines.size());
    for (MyersDiff::Line& line : lines) {
        DiffRow row = toDiffRow(std::move(line));
        // Empty lines take this path too; the loop below would yield no row for them.
        if (row.text.size() <= kDiffRowCharacters) {
            rows.push_back(std::move(row));
            continue;
        }
        for (qsizetype at = 0; at < row.text.size();) {
            qsizetype end = std::min(at + kDiffRowCharacters, row.text.size());
            // A line of 5000 characters gives [0, 4096) and [4096, 5000), the second marked as
            // continued. If position 4096 holds a low surrogate, the first part ends at 4095 and
            // the pair moves whole to the next row.
            if (end < row.text.size() && row.text.at(end).isLowSurrogate())
                --end;
            rows.push_back({row.text.mid(at, end - at), row.kind, at > 0});
            at = end;
        }
    }
    return rows;
}

} // namespace qm
