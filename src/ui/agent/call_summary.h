#pragma once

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

} // namespace qm
