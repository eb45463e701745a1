/*
 * Turns the raw argument bytes of a tool call into values that can be tested without handling
 * parse errors. callPath() chains argumentsObject() and textMember(), so broken JSON ends as an
 * absent path rather than an exception.
 */
#include "agent/call_arguments.h"

namespace qm {

nlohmann::ordered_json argumentsObject(const QByteArray& arguments)
{
    if (arguments.contains('\0')) // the reader would stop there; the tools refuse such bytes
        return nlohmann::ordered_json::object();
    // With exceptions off, bad JSON yields a discarded value, which is_object() rejects just like
    // an array or a number.
    auto object = nlohmann::ordered_json::parse(arguments.constBegin(), arguments.constEnd(), nullptr, false);
    if (!object.is_object())
        return nlohmann::ordered_json::object();
    return object;
}

std::optional<QString> textMember(const nlohmann::ordered_json& object, const char* key)
{
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string())
        return std::nullopt;
    return QString::fromStdString(found->get<std::string>());
}

std::optional<QString> callPath(const ToolCall& call)
{
    return textMember(argumentsObject(call.arguments), "path");
}

bool isWriteTool(const QString& lowerCaseName)
{
    return lowerCaseName == u"write_file" || lowerCaseName == u"edit_file" || lowerCaseName == u"apply_patch";
}

QString locateFile(const QString& path, const QString& projectPath)
{
    if (path.startsWith(u'/'))
        return path;
    const QString root = projectPath.isEmpty() ? QStringLiteral("/") : projectPath;
    // Avoids a double slash: "a.txt" becomes "/p/a.txt" under "/p" and "/a.txt" under "/".
    return root.endsWith(u'/') ? root + path : root + u'/' + path;
}

} // namespace qm
