#include "runtime/chat/reply_decoder.h"

namespace qm::chat {

namespace {

// The longest UTF-8 character takes four bytes, so four tokens at most.
constexpr std::size_t maxPendingTokens = 4;
constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";

std::vector<ChatEvent> toChatEvents(std::vector<runtime::ToolCallEvent> parsed)
{
    std::vector<ChatEvent> events;
    for (auto& event : parsed) {
        if (auto* text = std::get_if<runtime::TextPiece>(&event)) {
            if (!text->text.empty())
                events.emplace_back(ChatText{std::move(text->text)});
        } else {
            auto& call = std::get<runtime::ParsedToolCall>(event);
            events.emplace_back(ChatToolCall{std::move(call.name), std::move(call.arguments)});
        }
    }
    return events;
}

} // namespace

ReplyDecoder::ReplyDecoder(const ChatTokenizer& tokenizer, std::optional<runtime::ToolCallFormat> toolCallFormat,
                           const nlohmann::ordered_json& tools)
    : m_tokenizer(tokenizer)
{
    if (toolCallFormat)
        m_parser.emplace(*toolCallFormat, tools);
}

std::vector<ChatEvent> ReplyDecoder::push(TokenId id)
{
    m_pending.push_back(id);
    std::string piece = m_tokenizer.decode(m_pending, false);
    if (piece.ends_with(replacementCharacter) && m_pending.size() < maxPendingTokens)
        return {};
    m_pending.clear();
    return emit(piece);
}

std::vector<ChatEvent> ReplyDecoder::finish()
{
    std::vector<ChatEvent> events;
    if (!m_pending.empty()) {
        events = emit(m_tokenizer.decode(m_pending, false));
        m_pending.clear();
    }
    if (m_parser) {
        auto rest = toChatEvents(m_parser->finish());
        events.insert(events.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
    }
    return events;
}

std::vector<ChatEvent> ReplyDecoder::emit(const std::string& piece)
{
    if (piece.empty())
        return {};
    m_text += piece;
    if (m_parser)
        return toChatEvents(m_parser->feed(piece));
    return {ChatText{piece}};
}

} // namespace qm::chat
