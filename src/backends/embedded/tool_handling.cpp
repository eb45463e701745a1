/*
 * Prepares tools for an on-device model and narrows down the calls it makes. Definitions become
 * either a JSON spec for the runtime or lines of a text prompt; calls from a reply are cut to a
 * batch, and native argument values are turned into JSON text. The functions keep no state, and
 * limitToolBatch() relies on a risk map keyed by canonicalToolName().
 */
#include "backends/embedded/tool_handling.h"

#include "model/utf8.h"

#include <QStringList>

namespace qm::OnDeviceTools {

namespace {

// The tool lines go between prefix and suffix; the newline ending one and the newline starting the
// other keep the tags on their own lines.
const char kPromptPrefix[] =
    "# Tools\n\nYou may call one or more functions to assist with the user query.\n\nYou are provided with "
    "function signatures within <tools></tools> XML tags:\n<tools>\n";

const char kPromptSuffix[] =
    "\n</tools>\n\nFor each function call, return a json object with function name and arguments within "
    "<tool_call></tool_call> XML tags:\n<tool_call>\n{\"name\": <function-name>, \"arguments\": "
    "<args-json-object>}\n</tool_call>\n\nTo change an existing file, emit ONE edit_file call with the SMALLEST "
    "unique snippet: copy the exact text to replace into \"old_string\" (verbatim, with enough surrounding text to "
    "be unique) and the replacement into \"new_string\". Do NOT reproduce the whole file in your reply or inside a "
    "code block, and do NOT use write_file to rewrite an entire existing file. Emit exactly one <tool_call> and then "
    "stop \u2014 do not narrate a step-by-step plan first, and never wrap the <tool_call> block in markdown code "
    "fences.";

// An empty string is blank too, as the search finds nothing in it.
bool isBlank(const std::string& text)
{
    return text.find_first_not_of(" \t\n\r\v\f") == std::string::npos;
}

} // namespace

nlohmann::ordered_json toolSpec(const AnyToolDefinition& tool)
{
    // JSON types are kept as written (a boolean stays a boolean when the template renders it).
    nlohmann::ordered_json parameters = nlohmann::ordered_json::object();
    // With exceptions off, malformed text gives a discarded value, which is not an object, so the
    // parameters stay {}.
    const auto parsed = nlohmann::ordered_json::parse(tool.schema.raw.constData(),
                                                      tool.schema.raw.constData() + tool.schema.raw.size(), nullptr,
                                                      /*allow_exceptions=*/false);
    if (parsed.is_object())
        parameters = parsed;
    // ordered_json keeps insertion order, so the order of these assignments is the order a
    // template writes the keys in.
    nlohmann::ordered_json function = nlohmann::ordered_json::object();
    function["name"] = tool.name.toStdString();
    function["description"] = tool.description.toStdString();
    function["parameters"] = std::move(parameters);
    nlohmann::ordered_json spec = nlohmann::ordered_json::object();
    spec["type"] = "function";
    spec["function"] = std::move(function);
    return spec;
}

QString toolPromptLine(const AnyToolDefinition& tool)
{
    // A schema that is not valid UTF-8 becomes {}. The name and description are escaped because
    // they land inside quotes; the schema is JSON already.
    const QString schema = decodeUtf8Strict(tool.schema.raw).value_or(QStringLiteral("{}"));
    return QStringLiteral("{\"type\": \"function\", \"function\": {\"name\": \"") + jsonStringContent(tool.name)
           + QStringLiteral("\", \"description\": \"") + jsonStringContent(tool.description)
           + QStringLiteral("\", \"parameters\": ") + schema + QStringLiteral("}}");
}

QString textToolPrompt(const QList<AnyToolDefinition>& tools)
{
    if (tools.isEmpty())
        return {};
    QStringList lines;
    for (const AnyToolDefinition& tool : tools)
        lines << toolPromptLine(tool);
    return QString::fromUtf8(kPromptPrefix) + lines.join(QLatin1Char('\n')) + QString::fromUtf8(kPromptSuffix);
}

// "Read_File", "read-file" and "readFile" all become "readfile".
QString canonicalToolName(const QString& name)
{
    QString key = name.toLower();
    key.remove(QLatin1Char('_'));
    key.remove(QLatin1Char('-'));
    return key;
}

QList<NamedCall> limitToolBatch(const QList<NamedCall>& calls, const QHash<QString, RiskLevel>& risks)
{
    if (calls.isEmpty())
        return {};
    // A name absent from the map does not count as a read, so an unknown tool is never batched.
    const auto isKnownRead = [&](const NamedCall& call) {
        const auto risk = risks.constFind(canonicalToolName(call.name));
        return risk != risks.constEnd() && *risk == RiskLevel::read;
    };
    if (!isKnownRead(calls.first()))
        return {calls.first()};
    QList<NamedCall> batch;
    // The batch stops at the first call that is not a known read: read, read, write, read gives
    // the first two, and the last read is dropped although it is harmless by its risk.
    for (const NamedCall& call : calls) {
        if (!isKnownRead(call))
            break;
        batch << call;
    }
    return batch;
}

QString argumentsJSONText(const nlohmann::ordered_json& value)
{
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        return isBlank(text) ? QStringLiteral("{}") : QString::fromStdString(text);
    }
    // By default dump() throws on invalid UTF-8; the replace handler writes U+FFFD instead.
    if (value.is_object() || value.is_array())
        return QString::fromStdString(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    // Null, numbers and booleans cannot serve as arguments, so they count as none.
    return QStringLiteral("{}");
}

} // namespace qm::OnDeviceTools
