/*
 * Converts messages and their parts to JSON and back, with larger types built from the converters
 * of the smaller ones. Readers pass the coding path down, extended by a key or an array index, so
 * an error names the exact place in the document. Key and case names are spelled out separately
 * for writing and reading, so a change to one side must be made on the other as well or written
 * data can no longer be read.
 */
#include "model/message_json.h"

#include "model/base64.h"

namespace qm {

namespace {

// Merges several lambdas into one callable for std::visit() by inheriting from them and exposing
// their call operators together. A variant case that no lambda accepts fails to compile, so a new
// kind of content cannot be forgotten in toJson().
template<class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

// The keys messageContentFromJson() looks for. A new case needs its key here and its own branch
// there, since the last return takes whatever remains as a notice.
const char* const kCaseKeys[] = {"text", "userInput", "toolCalls", "toolResult", "composite", "notice"};

Json bytesToJson(const QByteArray& bytes)
{
    return encodeBase64(bytes).toStdString();
}

Json callsToJson(const QList<ToolCall>& calls)
{
    // Starting from an array makes an empty list come out as [], which callsFromJson() accepts; a
    // default Json would stay null and be refused.
    Json array = Json::array();
    for (const ToolCall& call : calls)
        array.push_back(toJson(call));
    return array;
}

QList<ToolCall> callsFromJson(const Json& value, const QStringList& path)
{
    QList<ToolCall> calls;
    const Json& array = requireArray(value, path);
    // The index becomes part of the path: bad arguments in the second call of a message's
    // toolCalls payload are reported at content.toolCalls._0.1.arguments.
    for (std::size_t i = 0; i < array.size(); ++i)
        calls << toolCallFromJson(array[i], path + QStringList{QString::number(i)});
    return calls;
}

Json payload(const char* caseKey, Json inner)
{
    Json object = Json::object();
    object[caseKey] = std::move(inner);
    return object;
}

// The text "hi" under the case key "text" becomes {"text":{"_0":"hi"}}.
Json unlabelled(const char* caseKey, Json value)
{
    Json inner = Json::object();
    inner["_0"] = std::move(value);
    return payload(caseKey, std::move(inner));
}

} // namespace

Json toJson(Role role)
{
    return qStringToJson(roleText(role));
}

Role roleFromJson(const Json& value, const QStringList& codingPath)
{
    const QString text = requireString(value, codingPath);
    const auto role = roleFromText(text);
    // The JSON type was right and just the text is unknown, so this is dataCorrupted rather than
    // typeMismatch; "User" with a capital fails here.
    if (!role)
        throw JsonDecodeError(JsonDecodeError::Kind::dataCorrupted, codingPath,
                              QStringLiteral("Cannot initialize Role from invalid String value %1").arg(text));
    return *role;
}

Json toJson(const ToolCall& call)
{
    // Json keeps insertion order, so the keys are written in the order they are set here.
    Json object = Json::object();
    object["id"] = qStringToJson(call.id);
    object["name"] = qStringToJson(call.name);
    // Base64 rather than nested JSON brings the raw bytes back unchanged, including their spacing
    // and key order, and works even if they are not valid JSON. The two bytes {} are written as
    // "e30=".
    object["arguments"] = bytesToJson(call.arguments);
    return object;
}

ToolCall toolCallFromJson(const Json& value, const QStringList& codingPath)
{
    const JsonObjectReader reader(value, codingPath);
    // Braced initialisers run from left to right, so with several bad members the error names the
    // first one in this order.
    return ToolCall{reader.string("id"), reader.string("name"),
                    requireBase64(reader.value("arguments"), reader.pathOf("arguments"))};
}

Json toJson(const ToolResult& result)
{
    Json object = Json::object();
    object["callID"] = qStringToJson(result.callID);
    object["isError"] = result.isError;
    object["content"] = qStringToJson(result.content);
    return object;
}

ToolResult toolResultFromJson(const Json& value, const QStringList& codingPath)
{
    const JsonObjectReader reader(value, codingPath);
    return ToolResult{reader.string("callID"), reader.boolean("isError"), reader.string("content")};
}

Json toJson(const MessageContent& content)
{
    return std::visit(
        Overloaded{
            [](const content::Text& c) { return unlabelled("text", qStringToJson(c.text)); },
            [](const content::UserInput& c) {
                Json images = Json::array();
                for (const QByteArray& image : c.imageData)
                    images.push_back(bytesToJson(image));
                Json inner = Json::object();
                inner["text"] = qStringToJson(c.text);
                inner["imageData"] = std::move(images);
                return payload("userInput", std::move(inner));
            },
            [](const content::ToolCalls& c) { return unlabelled("toolCalls", callsToJson(c.calls)); },
            [](const content::ToolResultContent& c) { return unlabelled("toolResult", toJson(c.result)); },
            [](const content::Composite& c) {
                Json inner = Json::object();
                // An empty optional leaves its key out, while an empty string is written as "", so
                // the two stay distinct after reading.
                if (c.text)
                    inner["text"] = qStringToJson(*c.text);
                if (c.reasoning)
                    inner["reasoning"] = qStringToJson(*c.reasoning);
                inner["toolCalls"] = callsToJson(c.toolCalls);
                return payload("composite", std::move(inner));
            },
            [](const content::Notice& c) { return unlabelled("notice", qStringToJson(c.text)); },
        },
        content);
}

MessageContent messageContentFromJson(const Json& value, const QStringList& codingPath)
{
    const JsonObjectReader outer(value, codingPath);
    const char* caseKey = nullptr;
    int found = 0;
    // Counting known keys lets unknown ones pass: "text" beside "x" gives 1. An empty object gives
    // 0 and "text" beside "notice" gives 2, and both are refused. A case key whose value is null
    // still counts here and then fails in outer.object().
    for (const char* key : kCaseKeys) {
        if (outer.contains(key)) {
            caseKey = key;
            ++found;
        }
    }
    if (found != 1)
        throw JsonDecodeError(JsonDecodeError::Kind::typeMismatch, codingPath,
                              QStringLiteral("Invalid number of keys found, expected one."));

    const JsonObjectReader inner(outer.object(caseKey), outer.pathOf(caseKey));
    const QString name = QString::fromLatin1(caseKey);
    if (name == u"text")
        return content::Text{inner.string("_0")};
    if (name == u"userInput") {
        QList<QByteArray> images;
        const Json& array = inner.array("imageData");
        for (std::size_t i = 0; i < array.size(); ++i)
            images << requireBase64(array[i], inner.pathOf("imageData") + QStringList{QString::number(i)});
        return content::UserInput{inner.string("text"), images};
    }
    if (name == u"toolCalls")
        return content::ToolCalls{callsFromJson(inner.value("_0"), inner.pathOf("_0"))};
    if (name == u"toolResult")
        return content::ToolResultContent{toolResultFromJson(inner.value("_0"), inner.pathOf("_0"))};
    // Text and reasoning may be missing or null, but the list of calls is required, even if it is
    // empty.
    if (name == u"composite")
        return content::Composite{inner.optionalString("text"), inner.optionalString("reasoning"),
                                  callsFromJson(inner.value("toolCalls"), inner.pathOf("toolCalls"))};
    // Exactly one of the case keys was found and the others have been handled, so this one is
    // "notice".
    return content::Notice{inner.string("_0")};
}

Json toJson(const Message& message)
{
    Json object = Json::object();
    object["id"] = message.id.toString(QUuid::WithoutBraces).toStdString();
    object["role"] = toJson(message.role);
    object["content"] = toJson(message.content);
    // Converting to UTC first makes the text independent of the local zone: 14:00 at UTC+2 is
    // written as 12:00:00.000Z.
    object["timestamp"] = message.timestamp.toUTC().toString(Qt::ISODateWithMs).toStdString();
    if (message.tokenEstimate)
        object["tokenEstimate"] = *message.tokenEstimate;
    return object;
}

Message messageFromJson(const Json& value, const QStringList& codingPath)
{
    const JsonObjectReader reader(value, codingPath);
    const QString idText = reader.string("id");
    const QUuid id = QUuid::fromString(idText);
    // fromString() gives the null UUID for text it cannot parse. A null result is therefore
    // accepted just when the text spells that UUID out, and is otherwise an error.
    if (id.isNull() && idText != u"00000000-0000-0000-0000-000000000000")
        throw JsonDecodeError(JsonDecodeError::Kind::dataCorrupted, reader.pathOf("id"),
                              QStringLiteral("Attempted to decode UUID from invalid UUID string."));
    const Role role = roleFromJson(reader.value("role"), reader.pathOf("role"));
    MessageContent content = messageContentFromJson(reader.value("content"), reader.pathOf("content"));
    const QDateTime timestamp = QDateTime::fromString(reader.string("timestamp"), Qt::ISODateWithMs);
    if (!timestamp.isValid())
        throw JsonDecodeError(JsonDecodeError::Kind::dataCorrupted, reader.pathOf("timestamp"),
                              QStringLiteral("Expected date string to be ISO8601-formatted."));
    // toLocalTime() changes how the time is expressed, not the moment it stands for.
    return Message{id, role, std::move(content), timestamp.toLocalTime(), reader.optionalInteger("tokenEstimate")};
}

} // namespace qm
