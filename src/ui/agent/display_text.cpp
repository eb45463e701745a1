#include "ui/agent/display_text.h"

#include "ui/agent/panel_texts.h"

#include <QLocale>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <cstdlib>
#include <optional>

namespace qm {

namespace {

// Where the first `count` graphemes of a text end; none when it has fewer.
std::optional<qsizetype> graphemesEnd(const QString& text, int count)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype end = 0;
    for (int taken = 0; taken < count; ++taken) {
        const qsizetype next = finder.toNextBoundary();
        if (next == -1)
            return std::nullopt;
        end = next;
    }
    return end;
}

} // namespace

QString firstGraphemes(const QString& text, int count)
{
    if (count <= 0)
        return {};
    // The finder reads its whole text up front: a text of megabytes is looked at only as far as
    // its first characters can reach. A boundary before the end of that start is one in the whole
    // text too; only when the start runs out first is the whole text read.
    const qsizetype reach = qsizetype(count) * 64;
    if (text.size() > reach) {
        const QString start = text.left(reach);
        if (const auto end = graphemesEnd(start, count); end && *end < start.size())
            return text.left(*end);
    }
    const auto end = graphemesEnd(text, count);
    return end ? text.left(*end) : text;
}

QString bubbleText(const QString& text, int count)
{
    if (text.size() <= count)
        return text; // never more characters than code units
    const QString shown = firstGraphemes(text, count);
    if (shown.size() == text.size())
        return text;
    const qsizetype rest = text.size() - shown.size();
    return shown + QStringLiteral("\n… %1 more characters not shown").arg(QLocale::c().toString(rest));
}

namespace {

struct Unit {
    std::int64_t seconds;
    const char* name;
    const char* lastOne; // the named form for exactly one unit back
    const char* nextOne; // and forward
};

constexpr std::int64_t kMinute = 60;
constexpr std::int64_t kHour = 60 * kMinute;
constexpr std::int64_t kDay = 24 * kHour;
constexpr std::int64_t kWeek = 7 * kDay;
constexpr std::int64_t kMonth = 30 * kDay;
constexpr std::int64_t kYear = 365 * kDay;

// Largest unit first; a difference is told in the largest unit it reaches.
constexpr Unit kUnits[] = {
    {kYear, "year", "last year", "next year"},
    {kMonth, "month", "last month", "next month"},
    {kWeek, "week", "last week", "next week"},
    {kDay, "day", "yesterday", "tomorrow"},
    {kHour, "hour", nullptr, nullptr},
    {kMinute, "minute", nullptr, nullptr},
    {1, "second", nullptr, nullptr},
};

} // namespace

QString relativeDateText(const QDateTime& date, const QDateTime& now)
{
    const std::int64_t difference = date.secsTo(now); // positive: in the past
    const bool past = difference >= 0;
    const std::int64_t seconds = std::llabs(difference);
    if (seconds == 0)
        return QStringLiteral("now");
    for (const Unit& unit : kUnits) {
        if (seconds < unit.seconds)
            continue;
        const std::int64_t amount = seconds / unit.seconds;
        if (amount == 1 && unit.lastOne)
            return QString::fromLatin1(past ? unit.lastOne : unit.nextOne);
        const QString counted = QString::number(amount) + u' ' + QString::fromLatin1(unit.name)
            + (amount == 1 ? QString() : QStringLiteral("s"));
        return past ? counted + QStringLiteral(" ago") : QStringLiteral("in ") + counted;
    }
    return QStringLiteral("now");
}

QString workingElapsedText(std::int64_t elapsedSeconds)
{
    const std::int64_t seconds = std::max<std::int64_t>(elapsedSeconds, 0);
    return QString::fromUtf16(panel_texts::kWorkingPrefix) + QString::number(seconds / 60) + u':'
        + QStringLiteral("%1").arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

qsizetype longLineCut(QStringView text, qsizetype start, qsizetype blockChars)
{
    const qsizetype last = std::min(start + blockChars, text.size()) - 1;
    for (qsizetype i = last; i >= start + blockChars / 2; --i) {
        if (text[i] == u' ' || text[i] == u'\t')
            return i;
    }
    if (last > start && text[last].isHighSurrogate())
        return last - 1;
    return last;
}

QStringList splitTextBlocks(const QString& text, qsizetype blockChars)
{
    QStringList blocks;
    qsizetype start = 0;
    const qsizetype longestLine = kLongLineBlocks * blockChars;
    while (text.size() - start > blockChars) {
        // The last line break within the limit ends the block; without one, the first after it,
        // unless that line is too long to lay out at once: it is cut (never inside a surrogate pair).
        qsizetype cut = text.lastIndexOf(u'\n', start + blockChars - 1);
        if (cut < start)
            cut = text.indexOf(u'\n', start + blockChars);
        if (cut < 0 || cut - start >= longestLine) {
            if (text.size() - start <= longestLine)
                break;
            cut = longLineCut(text, start, blockChars);
        }
        blocks << text.mid(start, cut + 1 - start);
        start = cut + 1;
    }
    if (start < text.size() || blocks.isEmpty())
        blocks << text.mid(start);
    return blocks;
}

QString sessionDetailText(std::int64_t messageCount, const QDateTime& updatedAt, const QDateTime& now)
{
    const QString count = QString::number(messageCount) + (messageCount == 1 ? QStringLiteral(" message")
                                                                             : QStringLiteral(" messages"));
    return count + QString::fromUtf16(panel_texts::kMessagesSeparator) + relativeDateText(updatedAt, now);
}

} // namespace qm
