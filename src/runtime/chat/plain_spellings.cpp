#include "runtime/chat/plain_spellings.h"

#include <algorithm>

namespace qm::chat {

namespace {

std::string utf8(char32_t c)
{
    std::string out;
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
    return out;
}

void append(std::vector<TokenId>& ids, const std::vector<TokenId>& more)
{
    ids.insert(ids.end(), more.begin(), more.end());
}

} // namespace

PlainSpellings::PlainSpellings(std::vector<std::string> spellings, std::span<const std::string_view> texts)
    : m_spellings(std::move(spellings))
{
    std::erase_if(m_spellings, [](const std::string& s) { return s.empty(); });
    // Characters of the supplementary private use area no text holds.
    for (char32_t c = 0xF0000; m_markers.size() < m_spellings.size() && c < 0xFFFFE; ++c) {
        const std::string marker = utf8(c);
        if (std::none_of(texts.begin(), texts.end(),
                         [&](std::string_view text) { return text.find(marker) != std::string_view::npos; }))
            m_markers.push_back(marker);
    }
    m_spellings.resize(m_markers.size());
}

std::string PlainSpellings::hide(std::string_view text) const
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::size_t found = m_spellings.size();
        for (std::size_t k = 0; k < m_spellings.size(); ++k) {
            if (text.substr(i).starts_with(m_spellings[k]) &&
                (found == m_spellings.size() || m_spellings[k].size() > m_spellings[found].size()))
                found = k;
        }
        if (found == m_spellings.size()) {
            out += text[i++];
            continue;
        }
        out += m_markers[found];
        i += m_spellings[found].size();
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
    for (std::size_t i = 0; i < rendered.size();) {
        if (static_cast<unsigned char>(rendered[i]) != 0xF3) { // every marker's first byte
            ++i;
            continue;
        }
        std::size_t k = 0;
        while (k < m_markers.size() && !rendered.substr(i).starts_with(m_markers[k]))
            ++k;
        if (k == m_markers.size()) {
            ++i;
            continue;
        }
        flush(i);
        const std::string_view spelling = m_spellings[k];
        append(ids, tokenizer.encode(spelling.substr(0, 1), false));
        append(ids, tokenizer.encode(spelling.substr(1), false));
        i += m_markers[k].size();
        pieceStart = i;
    }
    flush(rendered.size());
    return ids;
}

} // namespace qm::chat
