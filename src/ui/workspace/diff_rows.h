#pragma once

#include "tools/diff/myers_diff.h"

#include <QString>
#include <QStringList>

#include <vector>

namespace qm {

// How a line of a pending change is shown.
enum class DiffLineKind { context, added, removed };

// A line longer than this is shown in several rows, so no row lays out megabytes at once.
inline constexpr qsizetype kDiffRowCharacters = 4096;

// One row of the diff view; rows are identified by their position.
struct DiffRow {
    QString text;
    DiffLineKind kind = DiffLineKind::context;
    bool continued = false; // the rest of the line of the row before (no gutter mark)

    friend bool operator==(const DiffRow&, const DiffRow&) = default;
};

// The row of one display line of the line diff.
DiffRow toDiffRow(MyersDiff::Line line);

// Splits at every line feed alone: a carriage return before it stays in the line, a final line
// feed yields a last empty line, and an empty text is one empty line.
QStringList splitDiffLines(const QString& text);

// The unified rows of a change: every line of both texts, unchanged ones with the old text; a
// line longer than kDiffRowCharacters goes on in the rows after it (never inside a surrogate
// pair).
std::vector<DiffRow> diffRows(const QString& before, const QString& after);

} // namespace qm
