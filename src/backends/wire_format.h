#pragma once

#include "backends/json_reading.h"
#include "model/conversation.h"
#include "model/tool_types.h"

#include <QByteArray>
#include <QList>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// The JSON exchanged with OpenAI-compatible chat-completions servers: the request body built
// field by field, and strict readers for the model listing and the streamed events.
namespace qm::wire {

// Requests are written in key order; responses are read as ReadJson (json_reading.h).
using Json = nlohmann::ordered_json;

// A response record that is not JSON, lacks a required key or holds a value of the wrong type.
class DecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The request body cannot be written (the JSON writer refused it).
class RequestBodyError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The body of a streamed chat completion as compact UTF-8 JSON. Throws RequestBodyError.
QByteArray chatRequestBody(const QList<Message>& messages, const QList<AnyToolDefinition>& tools,
                           const GenerationConfig& config);
// One message object; tool results always speak as "tool", reasoning is never sent.
Json messageJSON(const Message& message);
// One tool object; the schema keeps its key order, and a schema that is not JSON becomes {}.
Json toolJSON(const AnyToolDefinition& tool);
// One tool-call object; the arguments go as a JSON string, "{}" when they are not UTF-8.
Json toolCallJSON(const ToolCall& call);

// Response records. Texts are UTF-8; absent and null optional keys read as none.
struct ServeModel {
    std::string id;
    std::optional<std::string> displayName;
    std::optional<std::string> family;
    std::optional<std::string> publisher;
    std::optional<std::int64_t> parameterCount;
    std::optional<std::int64_t> downloadSizeBytes;
    std::optional<std::int64_t> contextLength;
    std::optional<std::string> quantization;
    std::optional<std::string> format;
    std::optional<std::string> huggingFaceRepo;
    std::optional<std::vector<std::string>> tags;
    std::optional<std::string> blurb;
    std::optional<std::vector<std::string>> capabilities;
};

struct ModelsResponse {
    std::vector<ServeModel> data;
};

struct FunctionDelta {
    std::optional<std::string> name;
    std::optional<std::string> arguments;
};

struct ToolCallDelta {
    std::int64_t index = 0;
    std::optional<std::string> id;
    std::optional<FunctionDelta> function;
};

struct SSEDelta {
    std::optional<std::string> role;
    std::optional<std::string> content;
    std::optional<std::vector<ToolCallDelta>> toolCalls;
};

struct SSEChoice {
    SSEDelta delta;
    std::optional<std::string> finishReason;
};

struct SSEUsage {
    std::int64_t promptTokens = 0;
    std::int64_t completionTokens = 0;
};

struct SSEChunk {
    std::optional<std::vector<SSEChoice>> choices;
    std::optional<SSEUsage> usage;
    // A failure the server reports inside its stream: a top-level "error" object or text. An
    // event with one is read for nothing else.
    std::optional<ReadJson> error;
};

// Strict readers; both throw DecodingError. An escaped lone surrogate reads as U+FFFD.
ModelsResponse decodeModelsResponse(std::string_view bytes);
SSEChunk decodeSSEChunk(std::string_view bytes);

// Reads `bytes` with `read`; when that fails and some bytes are not UTF-8, reads them again with
// each bad sequence as U+FFFD (a character cut between tokens, a name in another encoding), so
// they cost a character rather than the record. Throws the first DecodingError otherwise.
template<class Record>
Record readReplacingBadBytes(std::string_view bytes, Record (*read)(std::string_view))
{
    try {
        return read(bytes);
    } catch (const DecodingError&) {
        const std::optional<std::string> repaired = withInvalidUtf8Replaced(bytes);
        if (!repaired)
            throw;
        try {
            return read(*repaired);
        } catch (const DecodingError&) {
        }
        throw;
    }
}

} // namespace qm::wire
