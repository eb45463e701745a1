#include "ui/agent/call_summary.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace qm {

namespace {

std::optional<QString> stringMember(const QByteArray& arguments, QLatin1StringView key)
{
    const QJsonDocument document = QJsonDocument::fromJson(arguments);
    if (!document.isObject())
        return std::nullopt;
    const QJsonValue value = document.object().value(key);
    if (!value.isString())
        return std::nullopt;
    return value.toString();
}

} // namespace

std::optional<QString> callPathArgument(const QByteArray& arguments)
{
    return stringMember(arguments, QLatin1StringView("path"));
}

std::optional<QString> callArgumentSummary(const QString& toolName, const QByteArray& arguments)
{
    const QLatin1StringView command("command");
    if (toolName == u"run_command") {
        if (auto text = stringMember(arguments, command))
            return text;
    }
    if (auto path = callPathArgument(arguments))
        return path;
    return stringMember(arguments, command);
}

SummaryLines splitSummaryLines(const QString& summary)
{
    // Every break the text view draws as a new line.
    static const QRegularExpression lineBreak(QStringLiteral("\\r\\n|[\\n\\r\\x{0085}\\x{2028}\\x{2029}]"));
    QStringList lines = summary.split(lineBreak);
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

} // namespace qm
