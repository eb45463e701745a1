#pragma once

#include "runtime/text/toolcalls/block_shape.h"

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm::runtime {

// One tool call found in model output: the function name and its arguments as JSON object text.
struct ParsedToolCall {
    std::string name;
    std::string arguments;

    bool operator==(const ParsedToolCall&) const = default;
};

// Model output outside tool calls, passed on as it came.
struct TextPiece {
    std::string text;

    bool operator==(const TextPiece&) const = default;
};

using ToolCallEvent = std::variant<TextPiece, ParsedToolCall>;

enum class ToolCallFormat {
    // <tool_call>{"name": ..., "arguments": {...}}</tool_call> (Qwen2.5, Qwen3).
    Json,
    // <tool_call><function=NAME><parameter=KEY>value</parameter>...</function></tool_call>
    // (Qwen3-Coder); values take the JSON type the tool's schema gives the parameter.
    Xml,
    // <|tool_call>call:NAME{key:<|"|>text<|"|>,n:1,list:[...],obj:{...}}<tool_call|> (Gemma).
    Gemma,
};

// The format a model writes its calls in, judged by its chat template.
ToolCallFormat toolCallFormatFor(std::string_view chatTemplateSource);

// Splits streamed model output into text and tool calls. Text that may begin a call is held
// back until the call closes, or until it can no longer be a call (a block that starts unlike
// one, or text after its finished object); a block that does not parse is passed on as text,
// unchanged, and so is one still open when the output ends.
// One parser per generation; not thread-safe.
class ToolCallParser final {
public:
    // tools: the tool descriptions offered to the model (OpenAI style {"type": "function",
    // "function": {...}} or bare {"name", "parameters"}); used for the XML form's value types.
    explicit ToolCallParser(ToolCallFormat format, const nlohmann::ordered_json& tools = nullptr);

    // Events completed by this piece of output, in order.
    std::vector<ToolCallEvent> feed(std::string_view piece);

    // Everything still held back (an unfinished call comes out as text).
    std::vector<ToolCallEvent> finish();

    // The events of a whole output at once.
    static std::vector<ToolCallEvent> parse(ToolCallFormat format, const nlohmann::ordered_json& tools,
                                            std::string_view output);

private:
    // Calls of one block's inner text; empty when the block is malformed.
    std::vector<ParsedToolCall> parseBlock(std::string_view inner) const;

    // Where the closing tag of the open call is looked for next, and Gemma's string delimiters
    // counted so far (an odd count: inside a string).
    struct CloseSearch {
        std::size_t from = 0;
        std::size_t counted = 0;
        std::size_t quotes = 0;
    };
    std::size_t findClose(std::string_view text, std::string_view close);

    ToolCallFormat m_format;
    nlohmann::ordered_json m_tools;
    std::string m_pending;
    bool m_inCall = false;
    CloseSearch m_closeSearch;
    BlockShape m_shape{ToolCallFormat::Json};
};

} // namespace qm::runtime
