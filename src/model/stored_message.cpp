/*
 * Converts conversation content to and from the JSON of a stored entry. Saving runs fromMessage(),
 * which flattens the held case into optional fields, then encode(); loading runs decode(), then
 * toMessageContent(), which picks a case from the fields present. As no case is recorded, some
 * cases change on the way: a Notice comes back as Text, and so does a UserInput without images.
 * The key names are spelled out in both encode() and decode() and must stay the same in both.
 */
#include "model/stored_message.h"

#include "model/base64.h"
#include "model/json_read.h"
#include "model/utf8.h"

namespace qm {

namespace {

// Merges the lambdas into one callable, so std::visit runs the one that takes the held case. None
// of those used here is generic, so a content case without a lambda does not compile. The template
// arguments come from C++20 deduction for aggregates.
template<class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

// The exact decoder is needed so that conversationCalls() gives back the same bytes: a leading
// byte-order mark survives, where decodeUtf8Strict() would lose its three bytes.
QList<StoredToolCall> storedCalls(const QList<ToolCall>& calls)
{
    QList<StoredToolCall> stored;
    stored.reserve(calls.size());
    for (const ToolCall& call : calls)
        stored << StoredToolCall{call.id, call.name, decodeUtf8Exact(call.arguments).value_or(QStringLiteral("{}"))};
    return stored;
}

QList<ToolCall> conversationCalls(const QList<StoredToolCall>& stored)
{
    QList<ToolCall> calls;
    calls.reserve(stored.size());
    for (const StoredToolCall& call : stored)
        calls << ToolCall{call.callID, call.name, call.argumentsJSON.toUtf8()};
    return calls;
}

// Has no fallback for a bad key: the error passes through readList() into the catch in decode(),
// so one bad call discards the whole content.
StoredToolCall readToolCall(const Json& value, const QStringList& path)
{
    const JsonObjectReader reader(value, path);
    return StoredToolCall{reader.string("callID"), reader.string("name"), reader.string("argumentsJSON")};
}

StoredToolResult readToolResult(const Json& value, const QStringList& path)
{
    const JsonObjectReader reader(value, path);
    return StoredToolResult{reader.string("callID"), reader.boolean("isError"), reader.string("content")};
}

// Extends the path by each item's index, so the second tool call is read under the array's path
// plus "1" and an error can name it. An empty array gives an empty list, not an absent field.
template<class T, class ReadItem>
QList<T> readList(const Json& array, const QStringList& path, ReadItem readItem)
{
    QList<T> items;
    items.reserve(static_cast<qsizetype>(array.size()));
    for (std::size_t i = 0; i < array.size(); ++i)
        items << readItem(array[i], path + QStringList{QString::number(i)});
    return items;
}

} // namespace

// Sets only the fields of the held case and leaves the others absent, since presence is what
// toMessageContent() decides by.
StoredMessageContent StoredMessageContent::fromMessage(const Message& message)
{
    StoredMessageContent stored;
    std::visit(Overloaded{
                   [&](const content::Text& c) { stored.text = c.text; },
                   [&](const content::UserInput& c) {
                       stored.text = c.text;
                       if (!c.imageData.isEmpty())
                           stored.imageData = c.imageData;
                   },
                   [&](const content::ToolCalls& c) { stored.toolCalls = storedCalls(c.calls); },
                   [&](const content::ToolResultContent& c) {
                       stored.toolResult = StoredToolResult{c.result.callID, c.result.isError, c.result.content};
                   },
                   [&](const content::Composite& c) {
                       stored.text = c.text;
                       stored.reasoning = c.reasoning;
                       if (!c.toolCalls.isEmpty())
                           stored.toolCalls = storedCalls(c.toolCalls);
                   },
                   [&](const content::Notice& c) { stored.text = c.text; },
               },
               message.content);
    return stored;
}

QByteArray StoredMessageContent::encode() const
{
    // Starts as an explicit object because a default Json is null: content with no fields is
    // written as {}, which decode() accepts. A field that is present but empty is still written.
    Json object = Json::object();
    if (text)
        object["text"] = qStringToJson(*text);
    if (reasoning)
        object["reasoning"] = qStringToJson(*reasoning);
    if (toolCalls) {
        Json calls = Json::array();
        for (const StoredToolCall& call : *toolCalls) {
            Json item = Json::object();
            item["callID"] = qStringToJson(call.callID);
            item["name"] = qStringToJson(call.name);
            item["argumentsJSON"] = qStringToJson(call.argumentsJSON);
            calls.push_back(std::move(item));
        }
        object["toolCalls"] = std::move(calls);
    }
    if (toolResult) {
        Json result = Json::object();
        result["callID"] = qStringToJson(toolResult->callID);
        result["isError"] = toolResult->isError;
        result["content"] = qStringToJson(toolResult->content);
        object["toolResult"] = std::move(result);
    }
    if (imageData) {
        Json images = Json::array();
        for (const QByteArray& image : *imageData)
            images.push_back(encodeBase64(image).toStdString());
        object["imageData"] = std::move(images);
    }
    return dumpJson(object);
}

std::optional<StoredMessageContent> StoredMessageContent::decode(const QByteArray& json)
{
    try {
        const Json document = parseJson(json);
        const JsonObjectReader reader(document, {});
        StoredMessageContent stored;
        stored.text = reader.optionalString("text");
        stored.reasoning = reader.optionalString("reasoning");
        if (const Json* calls = reader.optionalArray("toolCalls"))
            stored.toolCalls = readList<StoredToolCall>(*calls, reader.pathOf("toolCalls"), readToolCall);
        if (const Json* result = reader.optionalObject("toolResult"))
            stored.toolResult = readToolResult(*result, reader.pathOf("toolResult"));
        if (const Json* images = reader.optionalArray("imageData"))
            stored.imageData = readList<QByteArray>(*images, reader.pathOf("imageData"), requireBase64);
        return stored;
    } catch (const JsonDecodeError&) {
        // Only JsonDecodeError turns into none; another exception, such as std::bad_alloc, reaches
        // the caller.
        return std::nullopt;
    }
}

MessageContent StoredMessageContent::toMessageContent() const
{
    // Comes first because a result is returned alone: text, calls or images stored beside it are
    // dropped.
    if (toolResult)
        return content::ToolResultContent{ToolResult{toolResult->callID, toolResult->isError, toolResult->content}};
    // An empty list counts as no calls, so "toolCalls": [] falls through to the rules below and,
    // with no other field, ends as empty text.
    const bool hasCalls = toolCalls && !toolCalls->isEmpty();
    // Presence counts, not length: one call with text "" becomes a Composite, while one call
    // without text or reasoning becomes ToolCalls.
    if (hasCalls && (text || reasoning))
        return content::Composite{text, reasoning, conversationCalls(*toolCalls)};
    if (hasCalls)
        return content::ToolCalls{conversationCalls(*toolCalls)};
    // Tested before reasoning, so images win when both are present and the reasoning is not
    // carried over.
    if (imageData && !imageData->isEmpty())
        return content::UserInput{text.value_or(QString()), *imageData};
    if (reasoning)
        return content::Composite{text, reasoning, {}};
    return content::Text{text.value_or(QString())};
}

} // namespace qm
