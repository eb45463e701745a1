#pragma once

#include "runtime/chat/chat_types.h"
#include "runtime/text/toolcalls/tool_call_parser.h"

#include <optional>
#include <string>
#include <vector>

namespace qm::chat {

// Turns the generated token ids of one reply into text pieces and tool calls. Tokens whose bytes
// end inside a UTF-8 character wait for the next ones, so no piece splits a character. With a
// tool-call format, <tool_call> blocks become ChatToolCall events; without one everything is
// text. One per reply; not thread-safe.
class ReplyDecoder final {
public:
    ReplyDecoder(const ChatTokenizer& tokenizer, std::optional<runtime::ToolCallFormat> toolCallFormat,
                 const nlohmann::ordered_json& tools);

    // The events completed by this token.
    std::vector<ChatEvent> push(TokenId id);
    // Everything still held back, once the reply has ended.
    std::vector<ChatEvent> finish();

    // The whole decoded reply so far, tool-call markup included.
    const std::string& text() const { return m_text; }

private:
    std::vector<ChatEvent> emit(const std::string& piece);

    const ChatTokenizer& m_tokenizer;
    std::optional<runtime::ToolCallParser> m_parser;
    std::vector<TokenId> m_pending; // tokens of an unfinished character
    std::string m_text;
};

} // namespace qm::chat
