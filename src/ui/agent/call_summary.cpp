#include "ui/agent/call_summary.h"

#include <QJsonDocument>
#include <QJsonObject>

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

std::optional<QString> callArgumentSummary(const QByteArray& arguments)
{
    if (auto path = callPathArgument(arguments))
        return path;
    return stringMember(arguments, QLatin1StringView("command"));
}

} // namespace qm
