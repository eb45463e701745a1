/*
 * Turns a conversation, its tool definitions and the generation settings into the bytes of a
 * streaming chat request. chatRequestBody builds the top-level object and has messageJSON and
 * toolJSON fill its arrays; the kind of content a message holds decides the shape of its object.
 * The functions share no state: each returns a new Json value that its caller puts into a larger
 * one. The tree becomes text only at the end, in a single dump.
 */
#include "backends/wire_format.h"

#include "model/utf8.h"

#include <variant>

namespace qm::wire {

namespace {

// Joins several lambdas into one callable, so std::visit runs the one matching the type the
// variant holds. messageJSON has no catch-all lambda, so a new content type needs a branch of its
// own there.
template<class... Cases>
struct Overloaded : Cases... {
    using Cases::operator()...;
};

std::string utf8(const QString& text)
{
    return text.toStdString();
}

Json textPart(const QString& text)
{
    Json part = Json::object();
    part["type"] = "text";
    part["text"] = utf8(text);
    return part;
}

Json imagePart(const QByteArray& png)
{
    Json url = Json::object();
    // The image travels inside the request as a data URL, about a third larger than its bytes:
    // 3000 bytes become 4000 characters. The label is fixed, so callers must pass PNG data.
    url["url"] = "data:image/png;base64," + png.toBase64().toStdString();
    Json part = Json::object();
    part["type"] = "image_url";
    part["image_url"] = std::move(url);
    return part;
}

Json toolCallsJSON(const QList<ToolCall>& calls)
{
    Json array = Json::array();
    for (const ToolCall& call : calls)
        array.push_back(toolCallJSON(call));
    return array;
}

} // namespace

Json messageJSON(const Message& message)
{
    Json object = Json::object();
    // Set before the visit so that a branch can replace it: a tool result is sent as "tool"
    // whatever role the message carries.
    object["role"] = utf8(roleText(message.role));
    std::visit(Overloaded{
                   [&](const content::Text& text) { object["content"] = utf8(text.text); },
                   [&](const content::UserInput& input) {
                       // Without images the content is a plain string. With them it becomes an
                       // array: the text part first, even if its text is empty, then the images in
                       // their order.
                       if (input.imageData.isEmpty()) {
                           object["content"] = utf8(input.text);
                           return;
                       }
                       Json parts = Json::array();
                       parts.push_back(textPart(input.text));
                       for (const QByteArray& image : input.imageData)
                           parts.push_back(imagePart(image));
                       object["content"] = std::move(parts);
                   },
                   [&](const content::ToolCalls& calls) {
                       object["content"] = nullptr;
                       object["tool_calls"] = toolCallsJSON(calls.calls);
                   },
                   [&](const content::ToolResultContent& result) {
                       object["role"] = "tool";
                       object["tool_call_id"] = utf8(result.result.callID);
                       object["content"] = utf8(result.result.content);
                   },
                   [&](const content::Composite& turn) {
                       // Missing text is sent as null, while text that is present but empty is
                       // sent as "".
                       if (turn.text)
                           object["content"] = utf8(*turn.text);
                       else
                           object["content"] = nullptr;
                       if (!turn.toolCalls.isEmpty())
                           object["tool_calls"] = toolCallsJSON(turn.toolCalls);
                   },
                   [&](const content::Notice&) { object["content"] = ""; },
               },
               message.content);
    return object;
}

Json toolJSON(const AnyToolDefinition& tool)
{
    const QByteArray& raw = tool.schema.raw;
    // With exceptions turned off, a schema that does not parse gives a discarded value instead of
    // a throw. It is replaced by an empty object, so one bad schema does not stop the whole
    // request.
    Json parameters = Json::parse(raw.begin(), raw.end(), nullptr, false);
    if (parameters.is_discarded())
        parameters = Json::object();
    Json function = Json::object();
    function["name"] = utf8(tool.name);
    function["description"] = utf8(tool.description);
    function["parameters"] = std::move(parameters);
    Json object = Json::object();
    object["type"] = "function";
    object["function"] = std::move(function);
    return object;
}

Json toolCallJSON(const ToolCall& call)
{
    Json function = Json::object();
    function["name"] = utf8(call.name);
    // Arguments are sent as a string of JSON text, not as a nested object. Bytes that are not
    // valid UTF-8 would make the final dump throw and lose the entire body, so "{}" takes their
    // place.
    if (decodeUtf8Strict(call.arguments))
        function["arguments"] = call.arguments.toStdString();
    else
        function["arguments"] = "{}";
    Json object = Json::object();
    object["id"] = utf8(call.id);
    object["type"] = "function";
    object["function"] = std::move(function);
    return object;
}

QByteArray chatRequestBody(const QList<Message>& messages, const QList<AnyToolDefinition>& tools,
                           const GenerationConfig& config)
{
    Json body = Json::object();
    body["model"] = utf8(config.model);
    body["stream"] = true;
    Json streamOptions = Json::object();
    streamOptions["include_usage"] = true;
    body["stream_options"] = std::move(streamOptions);
    body["temperature"] = config.temperature;
    body["top_p"] = config.topP;
    Json messageArray = Json::array();
    for (const Message& message : messages)
        messageArray.push_back(messageJSON(message));
    body["messages"] = std::move(messageArray);
    // Optional settings are left out when unset instead of being sent as null or empty;
    // "tool_choice" appears only together with "tools".
    if (config.maxTokens)
        body["max_tokens"] = *config.maxTokens;
    if (!config.stop.isEmpty()) {
        Json stop = Json::array();
        for (const QString& text : config.stop)
            stop.push_back(utf8(text));
        body["stop"] = std::move(stop);
    }
    if (!tools.isEmpty()) {
        Json toolArray = Json::array();
        for (const AnyToolDefinition& tool : tools)
            toolArray.push_back(toolJSON(tool));
        body["tools"] = std::move(toolArray);
        body["tool_choice"] = "auto";
    }
    try {
        // dump throws on a string that is not valid UTF-8; callers see that as RequestBodyError.
        // The returned array copies the characters, since text ends with this block.
        const std::string text = body.dump();
        return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
    } catch (const nlohmann::json::exception& error) {
        throw RequestBodyError(std::string("The request could not be written: ") + error.what());
    }
}

} // namespace qm::wire
