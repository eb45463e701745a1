/*
 * Turns the JSON arguments of a tool call into the short texts that cards and rows display. One
 * string argument is picked by tool name, split into its first line and a count of the rest, then
 * cut to a length limit and passed through visibleControls(). toolRowSummary() and cardSummary()
 * share the splitting but differ in limits, and just the card has a tooltip. Arguments without a
 * suitable string give no summary instead of an error.
 */
#include "ui/agent/call_summary.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <algorithm>

namespace qm {

namespace {

// The arguments as a JSON object, parsed once; empty when they are not one.
QJsonObject argumentsObject(const QByteArray& arguments)
{
    const QJsonDocument document = QJsonDocument::fromJson(arguments);
    return document.isObject() ? document.object() : QJsonObject();
}

std::optional<QString> stringMember(const QJsonObject& object, QLatin1StringView key)
{
    const QJsonValue value = object.value(key);
    if (!value.isString())
        return std::nullopt;
    return value.toString();
}

} // namespace

std::optional<QString> callPathArgument(const QByteArray& arguments)
{
    return stringMember(argumentsObject(arguments), QLatin1StringView("path"));
}

std::optional<QString> callArgumentSummary(const QString& toolName, const QByteArray& arguments)
{
    // Parsed once: arguments may be tens of megabytes (a whole file's content).
    const QJsonObject object = argumentsObject(arguments);
    // A run_command call without a string "command" is not given up: it falls through to "path"
    // like any other tool.
    const QLatin1StringView command("command");
    if (toolName == u"run_command") {
        if (auto text = stringMember(object, command))
            return text;
    }
    if (auto path = stringMember(object, QLatin1StringView("path")))
        return path;
    return stringMember(object, command);
}

namespace {

// The pair \r\n is tried before the single characters, so it counts as one break: "a\r\nb" gives
// two lines, not three.
QStringList splitLines(const QString& text)
{
    // Every break the text view draws as a new line.
    static const QRegularExpression lineBreak(QStringLiteral("\\r\\n|[\\n\\r\\x{0085}\\x{2028}\\x{2029}]"));
    return text.split(lineBreak);
}

} // namespace

SummaryLines splitSummaryLines(const QString& summary)
{
    QStringList lines = splitLines(summary);
    // One line is always kept, so first() is valid even for an empty text. "ls\n\n" splits into
    // three lines and ends as "ls" with 0 more; "a\n\nb\n" keeps its inner blank line and gives
    // "a" with 2 more.
    while (lines.size() > 1 && lines.last().trimmed().isEmpty())
        lines.removeLast();
    return {lines.first(), int(lines.size() - 1)};
}

QString moreLinesText(int moreLines)
{
    if (moreLines <= 0)
        return {};
    return moreLines == 1 ? QStringLiteral("\u2026 1 more line") : QStringLiteral("\u2026 %1 more lines").arg(moreLines);
}

std::optional<ToolRowSummary> toolRowSummary(const QString& toolName, const QByteArray& arguments)
{
    // The row is one short line: the model's whole text is never laid out there.
    constexpr qsizetype kRowUnits = 240;
    const std::optional<QString> argument = stringMember(
        argumentsObject(arguments), QLatin1StringView(toolName == u"run_command" ? "command" : "path"));
    if (!argument)
        return std::nullopt;
    const SummaryLines lines = splitSummaryLines(*argument);
    // Cutting comes first, so visibleControls() works on a shortened line however long the
    // argument is.
    return ToolRowSummary{visibleControls(cutMiddle(lines.firstLine, kRowUnits)), moreLinesText(lines.moreLines)};
}

CardSummary cardSummary(const QString& summary)
{
    const SummaryLines lines = splitSummaryLines(summary);
    // Rejoining with \n turns every kind of break into one. Trailing blank lines, which the count
    // leaves out, stay in the tooltip's text.
    const QString tooltip = cutMiddle(splitLines(summary).join(QLatin1Char('\n')), kCardTooltipUnits);
    return {visibleControls(cutMiddle(lines.firstLine, kCardLineUnits)), moreLinesText(lines.moreLines),
            visibleControls(tooltip, true)};
}

std::optional<CardSummary> callCardSummary(const QString& toolName, const QByteArray& arguments)
{
    if (const auto text = callArgumentSummary(toolName, arguments))
        return cardSummary(*text);
    return std::nullopt;
}

QString shownToolName(const QString& name)
{
    return visibleControls(cutMiddle(name, kToolNameUnits));
}

} // namespace qm
