/*
 * Turns the raw argument bytes of a tool call into typed values, and builds the schemas and
 * results that tools hand back. A ToolArguments object comes from parse, which settles the JSON as
 * a whole; the accessors then check single keys. They look keys up through value, which treats a
 * missing key and JSON null alike, and a wrong type ends in fail, which throws. Path resolution
 * works on the text alone, and the project folder check expects a path already resolved that way.
 */
#include "tools/tool_framework.h"

#include <QFileInfo>

#include <cmath>
#include <limits>

namespace qm {

QString resolveToolPath(const QString& path, const QString& projectRoot)
{
    if (path.startsWith(QLatin1Char('/')))
        return path;
    // Without this case an empty path would give the root with a slash added, which no longer
    // equals projectRoot as a text.
    if (path.isEmpty())
        return projectRoot;
    // Keeps the separator single: with the root "/" the path "src/a.js" becomes "/src/a.js", not
    // "//src/a.js".
    if (projectRoot.endsWith(QLatin1Char('/')))
        return projectRoot + path;
    return projectRoot + QLatin1Char('/') + path;
}

std::optional<ToolResult> refuseIfProjectFolderGone(const QString& resolvedPath, const QString& projectRoot)
{
    // The closing slash makes the prefix test stop at a whole component: with the root
    // "/work/app", the path "/work/app2/x" does not count as inside.
    const QString root = projectRoot.endsWith(QLatin1Char('/')) ? projectRoot : projectRoot + QLatin1Char('/');
    const bool inProject = resolvedPath == projectRoot || resolvedPath.startsWith(root);
    // A path outside the project passes even when the project folder is gone, since it does not
    // depend on that folder.
    if (!inProject || QFileInfo(projectRoot).isDir())
        return std::nullopt;
    return errorResult(QStringLiteral("The project folder %1 is gone: it was moved or deleted, or is not a folder "
                                      "now. Nothing was done.")
                           .arg(projectRoot));
}

ToolArguments::ToolArguments(nlohmann::json object, QString toolName)
    : m_object(std::move(object))
    , m_toolName(std::move(toolName))
{
}

namespace {

// Tool arguments are flat. The approval card reads them with Qt's JSON reader, which gives up on
// deep nesting; arguments it cannot read must never run, since the card would not show them.
constexpr int kMaxArgumentDepth = 64;

// Thrown from the parser callback to abandon the parse at once. Returning false there would only
// drop the nested value and read on, so the tool would run with arguments that differ from those
// sent.
struct NestedTooDeeply {
};

} // namespace

ToolArguments ToolArguments::parse(const QByteArray& bytes, const QString& toolName)
{
    const auto limitDepth = [](int depth, nlohmann::json::parse_event_t event, const nlohmann::json&) {
        const bool opens = event == nlohmann::json::parse_event_t::object_start
            || event == nlohmann::json::parse_event_t::array_start;
        // The outermost object opens at depth 0, so 64 nested levels pass and the opening of a
        // 65th throws.
        if (opens && depth >= kMaxArgumentDepth)
            throw NestedTooDeeply{};
        return true;
    };
    const auto notAnObject = [&] {
        return ToolError(QStringLiteral("Invalid arguments for %1: expected one JSON object.")
                             .arg(toolName)
                             .toStdString());
    };
    // The reader takes a raw NUL byte for the end of the text; the approval card's reader refuses
    // it. JSON has no place for one, so the bytes are refused before anything after it is lost.
    if (bytes.contains('\0'))
        throw notAnObject();
    nlohmann::json parsed;
    try {
        // The last argument turns syntax errors into a discarded value instead of an exception, so
        // malformed text and a valid non-object such as "[1]" share the one message below.
        parsed = nlohmann::json::parse(bytes.begin(), bytes.end(), limitDepth, false);
    } catch (const NestedTooDeeply&) {
        throw ToolError(QStringLiteral("Invalid arguments for %1: values are nested more than %2 levels deep.")
                            .arg(toolName)
                            .arg(kMaxArgumentDepth)
                            .toStdString());
    }
    if (parsed.is_discarded() || !parsed.is_object())
        throw notAnObject();
    return ToolArguments(std::move(parsed), toolName);
}

void ToolArguments::fail(const QString& what) const
{
    // Both texts go in with one arg call, so a "%1" that happens to stand inside them is not
    // filled in again.
    throw ToolError(QStringLiteral("Invalid arguments for %1: %2").arg(m_toolName, what).toStdString());
}

// The pointer leads into m_object, so it is good only as long as this object lives.
const nlohmann::json* ToolArguments::value(const char* key) const
{
    const auto it = m_object.find(key);
    if (it == m_object.end() || it->is_null())
        return nullptr;
    return &*it;
}

QString ToolArguments::required(std::optional<QString> text, const char* key) const
{
    // Only an absent key fails here; an empty string counts as given.
    if (!text)
        fail(QStringLiteral("the key \"%1\" is required.").arg(QLatin1String(key)));
    return std::move(*text);
}

QString ToolArguments::requiredString(const char* key) const
{
    return required(optionalString(key), key);
}

std::optional<QString> ToolArguments::optionalString(const char* key) const
{
    const nlohmann::json* v = value(key);
    if (!v)
        return std::nullopt;
    if (!v->is_string())
        fail(QStringLiteral("\"%1\" must be a string.").arg(QLatin1String(key)));
    const std::string& s = v->get_ref<const std::string&>();
    // Passing the length keeps a NUL character inside the text, which is what lets
    // optionalSystemText find and refuse it.
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

QString ToolArguments::requiredSystemText(const char* key) const
{
    return required(optionalSystemText(key), key);
}

std::optional<QString> ToolArguments::optionalSystemText(const char* key) const
{
    std::optional<QString> text = optionalString(key);
    if (text && text->contains(QChar(0)))
        fail(QStringLiteral("\"%1\" must not contain a NUL character.").arg(QLatin1String(key)));
    return text;
}

std::optional<bool> ToolArguments::optionalBool(const char* key) const
{
    const nlohmann::json* v = value(key);
    if (!v)
        return std::nullopt;
    if (!v->is_boolean())
        fail(QStringLiteral("\"%1\" must be a Boolean (true or false).").arg(QLatin1String(key)));
    return v->get<bool>();
}

std::optional<qint64> ToolArguments::optionalInteger(const char* key) const
{
    const nlohmann::json* v = value(key);
    if (!v)
        return std::nullopt;
    // nlohmann's is_number_integer is also true for unsigned values, so those are excluded here
    // and range-checked below. Negative numbers from the parser take this branch.
    if (v->is_number_integer() && !v->is_number_unsigned())
        return v->get<std::int64_t>();
    if (v->is_number_unsigned()) {
        const std::uint64_t u = v->get<std::uint64_t>();
        // One past the limit, 9223372036854775808, falls through to the failure at the end rather
        // than wrapping to a negative number.
        if (u <= std::uint64_t(std::numeric_limits<qint64>::max()))
            return qint64(u);
    } else if (v->is_number_float()) {
        // A number written with a fraction or exponent arrives as a double: 1e3 is accepted as
        // 1000, while for 2.5 the truncated 2 differs and the call fails. The range test must come
        // before the cast, which is undefined for a value that does not fit.
        const double d = v->get<double>();
        // 2^63 itself is out of range; every double below it converts exactly.
        if (std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
            return qint64(d);
    }
    fail(QStringLiteral("\"%1\" must be an integer.").arg(QLatin1String(key)));
}

JSONSchema makeSchema(std::initializer_list<SchemaProperty> properties)
{
    // The ordered JSON type keeps keys as inserted; the plain one would sort them by name.
    nlohmann::ordered_json props = nlohmann::ordered_json::object();
    nlohmann::ordered_json required = nlohmann::ordered_json::array();
    for (const SchemaProperty& p : properties) {
        nlohmann::ordered_json entry = {{"type", p.type}};
        if (p.description)
            entry["description"] = p.description;
        props[p.name] = std::move(entry);
        if (p.required)
            required.push_back(p.name);
    }
    // "required" is written even when no property is required, then as an empty array.
    const nlohmann::ordered_json schema = {{"type", "object"}, {"properties", props}, {"required", required}};
    const std::string raw = schema.dump();
    return JSONSchema{QByteArray(raw.data(), qsizetype(raw.size()))};
}

ToolResult successResult(const QString& content)
{
    return ToolResult{QString(), false, content};
}

ToolResult errorResult(const QString& content)
{
    return ToolResult{QString(), true, content};
}

} // namespace qm
