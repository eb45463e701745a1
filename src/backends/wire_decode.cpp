#include "backends/wire_format.h"

#include "backends/json_reading.h"

#include <limits>
#include <unordered_set>

namespace qm::wire {

namespace {

[[noreturn]] void fail(const std::string& what)
{
    throw DecodingError(what);
}

// The readers below take the parsed document by mutable reference: strings are moved out of it
// rather than copied, since an event's text may be tens of megabytes.

// The value of `key`, or null when the key is missing or its value is null.
ReadJson* member(ReadJson& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return nullptr;
    return &*it;
}

ReadJson& objectValue(ReadJson& value, const char* key)
{
    if (!value.is_object())
        fail(std::string("\"") + key + "\" is not an object");
    return value;
}

std::string stringValue(ReadJson& value, const char* key)
{
    if (!value.is_string())
        fail(std::string("\"") + key + "\" is not a string");
    return std::move(value.get_ref<std::string&>());
}

std::int64_t integerValue(ReadJson& value, const char* key)
{
    if (value.is_number_unsigned()) {
        if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            fail(std::string("\"") + key + "\" is out of range");
        return static_cast<std::int64_t>(value.get<std::uint64_t>());
    }
    if (!value.is_number_integer())
        fail(std::string("\"") + key + "\" is not an integer");
    return value.get<std::int64_t>();
}

template<class Read>
auto arrayValue(ReadJson& value, const char* key, Read read)
{
    if (!value.is_array())
        fail(std::string("\"") + key + "\" is not an array");
    std::vector<decltype(read(value, key))> items;
    items.reserve(value.size());
    for (ReadJson& item : value)
        items.push_back(read(item, key));
    return items;
}

// A reader of an array whose items `Read` reads, usable where a field reader is expected.
template<auto Read>
auto arrayOf(ReadJson& value, const char* key)
{
    return arrayValue(value, key, Read);
}

template<class Read>
auto optional(ReadJson& object, const char* key, Read read) -> std::optional<decltype(read(object, key))>
{
    if (ReadJson* value = member(object, key))
        return read(*value, key);
    return std::nullopt;
}

template<class Read>
auto required(ReadJson& object, const char* key, Read read)
{
    ReadJson* value = member(object, key);
    if (!value)
        fail(std::string("missing \"") + key + "\"");
    return read(*value, key);
}

// Every key the readers below look at (keep in step with them). The value of any other key is
// skipped while parsing, so extra data a server adds (log probabilities, timings, its own model
// details) costs no memory, however large.
bool isReadKey(std::string_view key)
{
    static const std::unordered_set<std::string_view> keys{
        "data", "id", "displayName", "family", "publisher", "parameterCount", "downloadSizeBytes",
        "context_length", "quantization", "format", "huggingFaceRepo", "tags", "blurb", "capabilities",
        "choices", "usage", "error", "delta", "finish_reason", "role", "content", "tool_calls", "index",
        "function", "name", "arguments", "prompt_tokens", "completion_tokens"};
    return keys.contains(key);
}

// The document with only the keys that are read; the top-level "error" is kept whole, since it is
// shown as the server sent it.
ReadJson parseReadKeys(std::string_view bytes)
{
    bool inError = false;
    return parseJson(bytes, [&inError](int depth, const std::string& key) {
        if (depth == 1)
            inError = key == "error";
        return inError || isReadKey(key);
    });
}

ReadJson parseObject(std::string_view bytes)
{
    ReadJson value = parseReadKeys(bytes);
    if (value.is_discarded())
        fail("not valid JSON");
    if (!value.is_object())
        fail("not a JSON object");
    return value;
}

ServeModel serveModel(ReadJson& value, const char* key)
{
    ReadJson& object = objectValue(value, key);
    ServeModel model;
    model.id = required(object, "id", stringValue);
    model.displayName = optional(object, "displayName", stringValue);
    model.family = optional(object, "family", stringValue);
    model.publisher = optional(object, "publisher", stringValue);
    model.parameterCount = optional(object, "parameterCount", integerValue);
    model.downloadSizeBytes = optional(object, "downloadSizeBytes", integerValue);
    model.contextLength = optional(object, "context_length", integerValue);
    model.quantization = optional(object, "quantization", stringValue);
    model.format = optional(object, "format", stringValue);
    model.huggingFaceRepo = optional(object, "huggingFaceRepo", stringValue);
    model.tags = optional(object, "tags", arrayOf<stringValue>);
    model.blurb = optional(object, "blurb", stringValue);
    model.capabilities = optional(object, "capabilities", arrayOf<stringValue>);
    return model;
}

FunctionDelta functionDelta(ReadJson& value, const char* key)
{
    ReadJson& object = objectValue(value, key);
    return {optional(object, "name", stringValue), optional(object, "arguments", stringValue)};
}

ToolCallDelta toolCallDelta(ReadJson& value, const char* key)
{
    ReadJson& object = objectValue(value, key);
    ToolCallDelta delta;
    delta.index = required(object, "index", integerValue);
    delta.id = optional(object, "id", stringValue);
    delta.function = optional(object, "function", functionDelta);
    return delta;
}

SSEDelta sseDelta(ReadJson& value, const char* key)
{
    ReadJson& object = objectValue(value, key);
    SSEDelta delta;
    delta.role = optional(object, "role", stringValue);
    delta.content = optional(object, "content", stringValue);
    delta.toolCalls = optional(object, "tool_calls", arrayOf<toolCallDelta>);
    return delta;
}

SSEChoice sseChoice(ReadJson& value, const char* key)
{
    ReadJson& object = objectValue(value, key);
    SSEChoice choice;
    choice.delta = required(object, "delta", sseDelta);
    choice.finishReason = optional(object, "finish_reason", stringValue);
    return choice;
}

SSEUsage sseUsage(ReadJson& value, const char* key)
{
    ReadJson& object = objectValue(value, key);
    return {required(object, "prompt_tokens", integerValue), required(object, "completion_tokens", integerValue)};
}

} // namespace

ModelsResponse decodeModelsResponse(std::string_view bytes)
{
    ReadJson object = parseObject(bytes);
    return {required(object, "data", arrayOf<serveModel>)};
}

SSEChunk decodeSSEChunk(std::string_view bytes)
{
    ReadJson object = parseObject(bytes);
    // An event that reports a failure is read for nothing else.
    if (ReadJson* error = member(object, "error"); error && (error->is_object() || error->is_string()))
        return {std::nullopt, std::nullopt, std::move(*error)};
    return {optional(object, "choices", arrayOf<sseChoice>), optional(object, "usage", sseUsage), std::nullopt};
}

} // namespace qm::wire
