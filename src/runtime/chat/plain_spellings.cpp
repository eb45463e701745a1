#include "runtime/chat/plain_spellings.h"

#include <algorithm>
#include <unordered_set>

namespace qm::chat {

namespace {

// Markers are characters of the supplementary private use area, U+F0000 to U+FFFFD, whose UTF-8
// form is F3 B0..BF 80..BF 80..BF.
constexpr char32_t firstMarker = 0xF0000;
constexpr char32_t lastMarker = 0xFFFFD;

std::string utf8(char32_t c)
{
    std::string out;
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
    return out;
}

// The marker-range character at `at`, or 0.
char32_t markerAt(std::string_view text, std::size_t at)
{
    if (at + 4 > text.size() || static_cast<unsigned char>(text[at]) != 0xF3)
        return 0;
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[at + k]); };
    if (byte(1) < 0xB0 || byte(1) > 0xBF || (byte(2) >> 6) != 2 || (byte(3) >> 6) != 2)
        return 0;
    return (char32_t(3) << 18) | (char32_t(byte(1) & 0x3F) << 12) | (char32_t(byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
}

// Bytes of the first UTF-8 character of a non-empty text (1 for a stray byte).
std::size_t characterLength(std::string_view text)
{
    const auto lead = static_cast<unsigned char>(text[0]);
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    return std::min(length, text.size());
}

// Tokens a model writes inside its replies (calls, thoughts, Gemma's strings and channels) and the
// tool-result frames, special or not: the model's own replies keep them as tokens.
constexpr std::string_view replyMarkupTokens[] = {
    "<tool_call>", "</tool_call>", "<think>", "</think>", "<tool_response>", "</tool_response>",
    "<|tool_call>", "<tool_call|>", "<|\"|>", "<|channel>", "<channel|>"};

bool isReplyMarkup(std::string_view spelling)
{
    return std::find(std::begin(replyMarkupTokens), std::end(replyMarkupTokens), spelling) != std::end(replyMarkupTokens);
}

// Spelled like a template's control token ("<|fim_prefix|>", "<|tool>"), never like HTML.
bool isControlSpelled(std::string_view spelling)
{
    return spelling.size() > 2 && (spelling.starts_with("<|") || spelling.ends_with("|>"));
}

void append(std::vector<TokenId>& ids, const std::vector<TokenId>& more)
{
    ids.insert(ids.end(), more.begin(), more.end());
}

} // namespace

std::vector<TokenSpelling> tokenSpellingsFor(const std::vector<std::string>& imageSpellings,
                                             std::vector<AddedSpelling> added)
{
    std::vector<TokenSpelling> spellings;
    for (const std::string& image : imageSpellings)
        spellings.push_back({image, SpellingKind::image});
    for (AddedSpelling& token : added) {
        if (isReplyMarkup(token.text) || (!token.special && isControlSpelled(token.text)))
            spellings.push_back({std::move(token.text), SpellingKind::markup});
        else if (token.special)
            spellings.push_back({std::move(token.text), SpellingKind::special});
    }
    return spellings;
}

PlainSpellings::PlainSpellings(std::vector<TokenSpelling> spellings, std::span<const std::string_view> texts)
{
    std::unordered_set<char32_t> taken;
    for (const std::string_view text : texts)
        for (std::size_t i = text.find('\xF3'); i != std::string_view::npos; i = text.find('\xF3', i + 1))
            if (const char32_t c = markerAt(text, i))
                taken.insert(c);
    // The first of two equal spellings wins; an empty one matches nothing.
    std::unordered_set<std::string> seen;
    char32_t next = firstMarker;
    for (TokenSpelling& spelling : spellings) {
        if (spelling.text.empty() || !seen.insert(spelling.text).second)
            continue;
        while (next <= lastMarker && taken.contains(next))
            ++next;
        if (next > lastMarker)
            break;
        m_markers.push_back(utf8(next));
        m_byMarker.emplace(next, m_spellings.size());
        ++next;
        m_spellings.push_back(std::move(spelling));
    }
    for (std::size_t k = 0; k < m_spellings.size(); ++k) {
        const std::string& text = m_spellings[k].text;
        m_byText.emplace(text, k);
        m_firstBytes[static_cast<unsigned char>(text[0])] = true;
        if (std::find(m_lengths.begin(), m_lengths.end(), text.size()) == m_lengths.end())
            m_lengths.push_back(text.size());
    }
    std::sort(m_lengths.rbegin(), m_lengths.rend());
}

std::size_t PlainSpellings::match(std::string_view text, std::size_t at, SpellingKind upTo) const
{
    if (!m_firstBytes[static_cast<unsigned char>(text[at])])
        return std::string_view::npos;
    for (const std::size_t length : m_lengths) {
        if (length > text.size() - at)
            continue;
        const auto found = m_byText.find(text.substr(at, length));
        if (found != m_byText.end() && m_spellings[found->second].kind <= upTo)
            return found->second;
    }
    return std::string_view::npos;
}

std::string PlainSpellings::hide(std::string_view text, SpellingKind upTo) const
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t found = match(text, i, upTo);
        if (found == std::string_view::npos) {
            out += text[i++];
            continue;
        }
        out += m_markers[found];
        i += m_spellings[found].text.size();
    }
    return out;
}

std::vector<TokenId> PlainSpellings::encode(const ChatTokenizer& tokenizer, std::string_view rendered) const
{
    std::vector<TokenId> ids;
    std::size_t pieceStart = 0;
    const auto flush = [&](std::size_t end) {
        if (end > pieceStart)
            append(ids, tokenizer.encode(rendered.substr(pieceStart, end - pieceStart), false));
    };
    for (std::size_t i = rendered.find('\xF3'); i != std::string_view::npos; i = rendered.find('\xF3', i)) {
        const auto marker = m_byMarker.find(markerAt(rendered, i));
        if (marker == m_byMarker.end()) {
            ++i;
            continue;
        }
        flush(i);
        const std::string_view spelling = m_spellings[marker->second].text;
        const std::size_t first = characterLength(spelling);
        append(ids, tokenizer.encode(spelling.substr(0, first), false));
        append(ids, tokenizer.encode(spelling.substr(first), false));
        i += 4;
        pieceStart = i;
    }
    flush(rendered.size());
    return ids;
}

} // namespace qm::chat
