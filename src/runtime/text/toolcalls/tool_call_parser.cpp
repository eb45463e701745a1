/*
 * Cuts a stream of model output into text and calls. Each piece is appended to m_pending, and feed
 * loops between two states: outside a call it looks for the opening tag, inside one for the
 * closing tag, asking the block shape on each pass whether to give up. A complete block goes to
 * the parser of its format and comes out as text if that finds no call. After the last feed,
 * finish must be called to release what is still held; parse does both for a complete output.
 */
#include "runtime/text/toolcalls/tool_call_parser.h"

#include "runtime/text/toolcalls/block_shape.h"
#include "runtime/text/toolcalls/gemma_call.h"
#include "runtime/text/toolcalls/json_call.h"
#include "runtime/text/toolcalls/xml_call.h"

#include <algorithm>

namespace qm::runtime {

namespace {

struct CallTags {
    std::string_view open;
    std::string_view close;
};

// The JSON and XML forms share their tags and differ in what stands between them.
CallTags callTags(ToolCallFormat format)
{
    if (format == ToolCallFormat::Gemma)
        return {"<|tool_call>", "<tool_call|>"};
    return {"<tool_call>", "</tool_call>"};
}

} // namespace

// The first closing tag of the open call in `text`; in Gemma's syntax one inside a <|"|> string
// is skipped. Resumes where the last search of the same call stopped, so a long call streamed
// piece by piece is read once, not once per piece.
std::size_t ToolCallParser::findClose(std::string_view text, std::string_view close)
{
    // The saved offsets stay valid between calls because the open call starts at the front of the
    // text, which grows at its end while the call is open.
    CloseSearch& search = m_closeSearch;
    for (;;) {
        const std::size_t at = text.find(close, search.from);
        if (m_format == ToolCallFormat::Gemma) {
            const std::size_t limit = at == std::string_view::npos ? text.size() : at;
            for (;;) {
                const std::size_t q = text.find(kGemmaQuote, search.counted);
                if (q == std::string_view::npos) {
                    // The last 4 bytes may be the start of a 5-byte delimiter, so they are read
                    // again next time: with 20 bytes seen, counting resumes at 16. The max keeps a
                    // delimiter that was already counted from being counted twice.
                    if (text.size() >= kGemmaQuote.size())
                        search.counted = std::max(search.counted, text.size() - kGemmaQuote.size() + 1);
                    break;
                }
                // This delimiter lies beyond the candidate tag, so it must not affect whether that
                // tag is inside a string. Its position is kept for a later round.
                if (q >= limit) {
                    search.counted = q;
                    break;
                }
                ++search.quotes;
                search.counted = q + kGemmaQuote.size();
            }
        }
        if (at == std::string_view::npos) {
            // A tag cut off at the end may still complete there.
            if (text.size() >= close.size())
                search.from = std::max(search.from, text.size() - close.size() + 1);
            return at;
        }
        if (m_format != ToolCallFormat::Gemma || search.quotes % 2 == 0)
            return at;
        // An odd count means the tag is string content, so the search goes on behind it.
        search.from = at + close.size();
    }
}

namespace {

// Length of the longest suffix of text that is a proper prefix of tag.
std::size_t partialTagLength(std::string_view text, std::string_view tag)
{
    // Tries the longest overlap first. For text ending in "<tool" and the tag "<tool_call>" the
    // result is 5.
    for (std::size_t n = std::min(text.size(), tag.size() - 1); n > 0; --n)
        if (text.substr(text.size() - n) == tag.substr(0, n))
            return n;
    return 0;
}

// Joins text to a preceding text event, so adjacent text comes out as one piece.
void emitText(std::vector<ToolCallEvent>& events, std::string_view text)
{
    if (text.empty())
        return;
    if (!events.empty())
        if (auto* last = std::get_if<TextPiece>(&events.back())) {
            last->text += text;
            return;
        }
    events.emplace_back(TextPiece{std::string(text)});
}

} // namespace

ToolCallFormat toolCallFormatFor(std::string_view chatTemplateSource)
{
    // The order decides for a template holding both markers: it counts as Xml. One with neither is
    // taken as Json.
    if (chatTemplateSource.find("<function=") != std::string_view::npos)
        return ToolCallFormat::Xml;
    if (chatTemplateSource.find("<|tool_call>call:") != std::string_view::npos)
        return ToolCallFormat::Gemma;
    return ToolCallFormat::Json;
}

ToolCallParser::ToolCallParser(ToolCallFormat format, const nlohmann::ordered_json& tools)
    : m_format(format)
    , m_tools(tools)
{
}

std::vector<ParsedToolCall> ToolCallParser::parseBlock(std::string_view inner) const
{
    if (m_format == ToolCallFormat::Gemma) {
        if (auto call = parseGemmaToolCall(inner))
            return {std::move(*call)};
        return {};
    }
    if (m_format == ToolCallFormat::Json) {
        if (auto call = parseJsonToolCall(inner))
            return {std::move(*call)};
        return {};
    }
    return parseXmlToolCalls(inner, m_tools);
}

std::vector<ToolCallEvent> ToolCallParser::feed(std::string_view piece)
{
    m_pending += piece;
    const auto [kOpen, kClose] = callTags(m_format);
    std::vector<ToolCallEvent> events;
    while (true) {
        if (!m_inCall) {
            const std::size_t open = m_pending.find(kOpen);
            if (open == std::string::npos) {
                // A possible start of the opening tag is kept back, since the next piece may
                // complete it.
                const std::size_t keep = partialTagLength(m_pending, kOpen);
                emitText(events, std::string_view(m_pending).substr(0, m_pending.size() - keep));
                m_pending.erase(0, m_pending.size() - keep);
                return events;
            }
            emitText(events, std::string_view(m_pending).substr(0, open));
            // The opening tag stays at the front of m_pending, and the offsets below count from
            // it.
            m_pending.erase(0, open);
            m_inCall = true;
            m_closeSearch = {kOpen.size(), 0, 0};
            m_shape = BlockShape(m_format);
        }
        const std::size_t close = findClose(m_pending, kClose);
        // A block that can no longer be a call is not held back: its opening tag is text, and
        // what follows is read again as text.
        const std::size_t innerEnd = close == std::string::npos ? m_pending.size() : close;
        if (m_shape.ruledOut(std::string_view(m_pending).substr(kOpen.size(), innerEnd - kOpen.size()), kClose)) {
            // Dropping just the opening tag lets a real call later in the same text still be
            // found.
            emitText(events, kOpen);
            m_pending.erase(0, kOpen.size());
            m_inCall = false;
            continue;
        }
        if (close == std::string::npos)
            return events;
        const std::size_t end = close + kClose.size();
        const std::string_view block = std::string_view(m_pending).substr(0, end);
        auto calls = parseBlock(block.substr(kOpen.size(), close - kOpen.size()));
        if (calls.empty())
            emitText(events, block);
        for (auto& call : calls)
            events.emplace_back(std::move(call));
        // block is a view into m_pending, so the erase has to wait until the block has been parsed
        // or emitted.
        m_pending.erase(0, end);
        m_inCall = false;
    }
}

std::vector<ToolCallEvent> ToolCallParser::finish()
{
    std::vector<ToolCallEvent> events;
    emitText(events, m_pending);
    m_pending.clear();
    // The parser can be fed again after this; the search state and shape are reset when the next
    // call opens.
    m_inCall = false;
    return events;
}

std::vector<ToolCallEvent> ToolCallParser::parse(ToolCallFormat format, const nlohmann::ordered_json& tools,
                                                 std::string_view output)
{
    ToolCallParser parser(format, tools);
    std::vector<ToolCallEvent> events = parser.feed(output);
    // Text from both steps is merged: for "a <tool", feed gives "a " and finish gives "<tool", and
    // the caller gets one piece.
    for (auto& event : parser.finish()) {
        if (const auto* text = std::get_if<TextPiece>(&event))
            emitText(events, text->text);
        else
            events.push_back(std::move(event));
    }
    return events;
}

} // namespace qm::runtime
