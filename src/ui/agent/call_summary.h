#pragma once

#include "model/text_cut.h"
#include "ui/visible_controls.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace qm {

// The "path" of a call's JSON arguments when it is a string; none for arguments that are not a
// JSON object or whose "path" is missing or not a string.
std::optional<QString> callPathArgument(const QByteArray& arguments);

// The one argument an approval card shows: for run_command its string "command" (the card must
// show what will run), else a string "path", else a string "command", else none. An empty string
// is a summary.
std::optional<QString> callArgumentSummary(const QString& toolName, const QByteArray& arguments);

// A summary as the card shows it: its first line, and how many lines follow it (trailing line
// breaks left out), so text after a harmless first line cannot pass unnoticed.
struct SummaryLines {
    QString firstLine;
    int moreLines = 0;
    bool operator==(const SummaryLines&) const = default;
};
SummaryLines splitSummaryLines(const QString& summary);

// "… 1 more line", "… N more lines"; empty for none.
QString moreLinesText(int moreLines);

// The one argument a transcript's tool row shows, on one line: for run_command its string
// "command" (never a "path" beside it, which the command does not use), for every other tool its
// string "path"; none otherwise. Only the first line is shown, with control characters made
// visible and a huge line cut in the middle; the "… N more lines" note is kept apart, so a row
// too narrow for the line cuts only the line and never the note.
struct ToolRowSummary {
    QString firstLine;
    QString moreLines; // "" for a one-line argument
    bool operator==(const ToolRowSummary&) const = default;
};
std::optional<ToolRowSummary> toolRowSummary(const QString& toolName, const QByteArray& arguments);

// What an approval card shows of a summary: its first line (cut after `kCardLineUnits`), the
// "… N more lines" note, and the whole text for its tooltip (cut in the middle after
// `kCardTooltipUnits`), each with its control characters made visible.
struct CardSummary {
    QString firstLine;
    QString moreLines;
    QString tooltip;
    bool operator==(const CardSummary&) const = default;
};
inline constexpr qsizetype kCardLineUnits = 2000;
inline constexpr qsizetype kCardTooltipUnits = 20000;
CardSummary cardSummary(const QString& summary);

// The card's summary of a call: cardSummary() of callArgumentSummary(); none without one.
std::optional<CardSummary> callCardSummary(const QString& toolName, const QByteArray& arguments);

// Arguments longer than this are read off the GUI thread (a parse of 30 MB takes about half a
// second); shorter ones are read at once, so small calls show complete from the first frame.
inline constexpr qsizetype kInlineSummaryBytes = 64 * 1024;

// A tool name as a card or row shows it: control characters made visible and a name past 120
// characters cut in the middle (a model can send any text as a name).
QString shownToolName(const QString& name);

} // namespace qm
