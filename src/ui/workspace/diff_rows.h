#pragma once

#include "tools/diff/myers_diff.h"

#include <QString>
#include <QStringList>

#include <vector>

namespace qm {

// How a line of a pending change is shown.
enum class DiffLineKind { context, added, removed };

// One row of the diff view; rows are identified by their position.
struct DiffRow {
    QString text;
    DiffLineKind kind = DiffLineKind::context;

    friend bool operator==(const DiffRow&, const DiffRow&) = default;
};

// The row of one display line of the line diff.
DiffRow toDiffRow(MyersDiff::Line line);

// Splits at every line feed alone: a carriage return before it stays in the line, a final line
// feed yields a last empty line, and an empty text is one empty line.
QStringList splitDiffLines(const QString& text);

// The unified rows of a change: every line of both texts, unchanged ones with the old text.
std::vector<DiffRow> diffRows(const QString& before, const QString& after);

} // namespace qm
