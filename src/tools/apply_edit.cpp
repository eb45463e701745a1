#include "tools/apply_edit.h"

#include "tools/horizontal_space.h"

#include <QList>
#include <QStringList>

#include <vector>

namespace qm::EditFileTool {

namespace {

EditOutcome failed(const QString& message) { return {std::nullopt, message}; }
EditOutcome succeeded(QString text) { return {std::move(text), {}}; }

// Trims horizontal white space, then collapses runs of spaces and tabs to one space.
QString normalizedLine(const QString& line)
{
    const QString trimmed = trimmedHorizontally(line);
    QString out;
    out.reserve(trimmed.size());
    bool pendingSpace = false;
    for (const QChar c : trimmed) {
        if (c == QLatin1Char(' ') || c == QLatin1Char('\t')) {
            pendingSpace = true;
            continue;
        }
        if (pendingSpace && !out.isEmpty())
            out += QLatin1Char(' ');
        pendingSpace = false;
        out += c;
    }
    return out;
}

// Lines of a snippet: a trailing line feed does not make a line of its own.
QStringList snippetLines(const QString& text)
{
    QStringList lines = text.split(QLatin1Char('\n'));
    if (lines.size() >= 2 && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// Every start s where file lines s, s+1, ... equal the old lines (both normalised), overlapping
// starts included, in ascending order. Knuth-Morris-Pratt over whole lines: each file line is
// normalised once and compared a bounded number of times, so a file of many equal lines against
// a long old_string costs the sum of the line counts, not their product.
QList<qsizetype> blockStarts(const QStringList& fileLines, const QStringList& oldLines)
{
    QList<qsizetype> starts;
    const qsizetype oldCount = oldLines.size();
    if (oldCount == 0 || oldCount > fileLines.size())
        return starts;
    QStringList pattern;
    pattern.reserve(oldCount);
    for (const QString& line : oldLines)
        pattern << normalizedLine(line);
    // border[i]: the length of the longest proper prefix of pattern[0..i] that is also its suffix.
    std::vector<qsizetype> border(std::size_t(oldCount), 0);
    for (qsizetype i = 1, k = 0; i < oldCount; ++i) {
        while (k > 0 && pattern[i] != pattern[k])
            k = border[std::size_t(k - 1)];
        if (pattern[i] == pattern[k])
            ++k;
        border[std::size_t(i)] = k;
    }
    for (qsizetype j = 0, k = 0; j < fileLines.size(); ++j) {
        const QString line = normalizedLine(fileLines[j]);
        while (k > 0 && line != pattern[k])
            k = border[std::size_t(k - 1)];
        if (line == pattern[k])
            ++k;
        if (k == oldCount) {
            starts << j - oldCount + 1;
            k = border[std::size_t(k - 1)];
        }
    }
    return starts;
}

EditOutcome applyBlockMatch(const Input& input, const QString& text, bool replaceAll)
{
    const QStringList fileLines = text.split(QLatin1Char('\n'));
    const QStringList oldLines = snippetLines(input.old_string);
    const qsizetype oldCount = oldLines.size();
    const QList<qsizetype> starts = blockStarts(fileLines, oldLines);

    if (starts.isEmpty()) {
        return failed(QStringLiteral("old_string not found in the file. Read the file again and copy the exact text "
                                     "to replace (including whitespace/indentation)."));
    }
    if (starts.size() > 1 && !replaceAll) {
        return failed(QStringLiteral("old_string matched %1 places (ignoring indentation). Add more surrounding "
                                     "context to make it unique, or set replace_all: true.")
                          .arg(starts.size()));
    }

    const QStringList newLines = snippetLines(input.new_string);
    QStringList output;
    output.reserve(fileLines.size());
    qsizetype nextStart = 0;
    for (qsizetype j = 0; j < fileLines.size();) {
        while (nextStart < starts.size() && starts[nextStart] < j)
            ++nextStart; // a start inside a block already replaced is never reached
        if (nextStart < starts.size() && starts[nextStart] == j) {
            output << newLines;
            j += oldCount;
        } else {
            output << fileLines[j];
            ++j;
        }
    }
    return succeeded(output.join(QLatin1Char('\n')));
}

} // namespace

EditOutcome applyEdit(const Input& input, const QString& text)
{
    if (input.old_string.isEmpty()) {
        return failed(QStringLiteral("old_string must not be empty. To create a new file use write_file; to append, "
                                     "include surrounding context in old_string."));
    }
    const bool replaceAll = input.replace_all.value_or(false);
    // Non-overlapping occurrences met scanning from the start.
    qsizetype nonOverlapping = 0;
    for (qsizetype at = text.indexOf(input.old_string); at >= 0;
         at = text.indexOf(input.old_string, at + input.old_string.size()))
        ++nonOverlapping;
    if (nonOverlapping >= 2 && !replaceAll) {
        return failed(QStringLiteral("old_string is not unique (%1 matches). Add more surrounding context to make it "
                                     "unique, or set replace_all: true to change all of them.")
                          .arg(nonOverlapping));
    }
    if (nonOverlapping >= 1) {
        QString result = text;
        result.replace(input.old_string, input.new_string, Qt::CaseSensitive);
        return succeeded(result);
    }
    return applyBlockMatch(input, text, replaceAll);
}

namespace {

bool usesCrlfOnly(const QString& text)
{
    qsizetype lineFeeds = 0;
    for (qsizetype at = text.indexOf(QLatin1Char('\n')); at >= 0; at = text.indexOf(QLatin1Char('\n'), at + 1)) {
        if (at == 0 || text[at - 1] != QLatin1Char('\r'))
            return false;
        ++lineFeeds;
    }
    return lineFeeds > 0;
}

QString toLf(QString text)
{
    return text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
}

// A snippet in LF form. A carriage return at its very end belongs to the line break after it
// (lines copied from a read of the file carry theirs), so it goes too: kept, it would not match
// the LF text, and in new_string it would double the CR of the line end written back.
QString snippetToLf(const QString& snippet)
{
    QString text = toLf(snippet);
    if (text.size() > 1 && text.endsWith(QLatin1Char('\r')))
        text.chop(1);
    return text;
}

} // namespace

EditOutcome applyEditKeepingLineEndings(const Input& input, const QString& text)
{
    if (!usesCrlfOnly(text))
        return applyEdit(input, text);
    const Input lfInput{input.path, snippetToLf(input.old_string), snippetToLf(input.new_string), input.replace_all};
    EditOutcome outcome = applyEdit(lfInput, toLf(text));
    if (outcome.newText)
        outcome.newText->replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
    return outcome;
}

} // namespace qm::EditFileTool
