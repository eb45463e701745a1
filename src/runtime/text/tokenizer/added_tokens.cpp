/*
 * Loads a tokenizer's added tokens from JSON and cuts text at the places where they occur. Loading
 * validates the entries, stores the tokens in file order and builds indexes of positions into that
 * list: by id, by content, sorted by content, and a table of possible first bytes. Splitting walks
 * the text from left to right, skips quickly with the first-byte table, collects candidates
 * through the sorted order and takes the longest one whose flags allow it. The indexes are built
 * only during loading, so the list must not change afterwards.
 */
#include "runtime/text/tokenizer/added_tokens.h"

#include "runtime/text/text_errors.h"
#include "runtime/text/tokenizer/json_errors.h"

#include <algorithm>
#include <cctype>

namespace qm::runtime {

namespace {

// Real added tokens are short (the longest known are runs of 31 spaces or newlines); matching
// tries up to this many bytes of the text at every position where one could start.
constexpr std::size_t kMaxContentBytes = 1024;

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool isWordByte(char c)
{
    // std::isalnum needs a non-negative value, hence the cast. Every byte of a non-ASCII character
    // counts as a word byte, so an accented letter next to a single-word token blocks the match.
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x80 || std::isalnum(u) || c == '_';
}

} // namespace

AddedTokens AddedTokens::fromJson(const nlohmann::json& entries)
{
    using namespace tokenizer_json;
    AddedTokens result;
    if (entries.is_null())
        return result;
    if (!entries.is_array())
        throw KeyedError(kTokenizerFile, "added_tokens", expected("a list", entries));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const nlohmann::json& entry = entries[i];
        const std::string path = element("added_tokens", i);
        if (!entry.is_object())
            throw KeyedError(kTokenizerFile, path, expected("an object", entry));
        const auto required = [&](const char* key, bool (nlohmann::json::*isKind)() const noexcept, const char* kind) -> const nlohmann::json& {
            const auto found = entry.find(key);
            if (found == entry.end())
                throw KeyedError(kTokenizerFile, member(path, key), "missing");
            if (!((*found).*isKind)())
                throw KeyedError(kTokenizerFile, member(path, key), expected(kind, *found));
            return *found;
        };
        AddedToken token;
        const nlohmann::json& id = required("id", &nlohmann::json::is_number_integer, "an integer");
        if (id.get<std::int64_t>() < 0 || id.get<std::int64_t>() > (1 << 24))
            throw KeyedError(kTokenizerFile, member(path, "id"), "expected an integer from 0 to " + std::to_string(1 << 24));
        token.id = id.get<TokenId>();
        token.content = required("content", &nlohmann::json::is_string, "a string").get<std::string>();
        const auto flag = [&](const char* key) { return atPath(kTokenizerFile, member(path, key), [&] { return entry.value(key, false); }); };
        token.special = flag("special");
        token.leftStrip = flag("lstrip");
        token.rightStrip = flag("rstrip");
        token.singleWord = flag("single_word");
        token.normalized = flag("normalized");
        result.m_hasNormalized = result.m_hasNormalized || token.normalized;
        // An empty token would leave split stuck at the same position, and it has no first byte
        // for m_startsSome.
        if (token.content.empty())
            throw KeyedError(kTokenizerFile, member(path, "content"), "empty");
        if (token.content.size() > kMaxContentBytes)
            throw KeyedError(kTokenizerFile, member(path, "content"),
                             "longer than " + std::to_string(kMaxContentBytes) + " bytes");
        // Taken before the push, the size is the index the token is about to get. When a content
        // repeats, byContent gives the last entry, while split prefers the first in the file.
        result.m_byId[token.id] = result.m_tokens.size();
        result.m_byContent[token.content] = result.m_tokens.size();
        result.m_tokens.push_back(std::move(token));
    }
    result.m_byContentOrder.resize(result.m_tokens.size());
    for (std::size_t i = 0; i < result.m_tokens.size(); ++i) {
        result.m_byContentOrder[i] = i;
        result.m_startsSome[static_cast<unsigned char>(result.m_tokens[i].content[0])] = true;
    }
    // std::string orders by unsigned bytes, the same order prefixesOf compares in; its binary
    // searches depend on that.
    std::stable_sort(result.m_byContentOrder.begin(), result.m_byContentOrder.end(), [&](std::size_t a, std::size_t b) {
        return result.m_tokens[a].content < result.m_tokens[b].content;
    });
    return result;
}

void AddedTokens::prefixesOf(std::string_view text, std::vector<std::size_t>& found) const
{
    found.clear();
    auto first = m_byContentOrder.begin();
    auto last = m_byContentOrder.end();
    // Every token in [first, last) starts with text's first `depth` bytes.
    for (std::size_t depth = 0; first != last; ++depth) {
        // A token used up at this depth sorts before its extensions, so these are at the front;
        // removing them keeps content[depth] in range below. With tokens x, xa, xab, xb and text
        // xabc, depth 1 takes x, depth 2 takes xa and depth 3 takes xab.
        while (first != last && m_tokens[*first].content.size() == depth)
            found.push_back(*first++);
        // The tokens still in the run are longer than the text.
        if (depth == text.size())
            break;
        const auto byteAt = [&](std::size_t index) { return static_cast<unsigned char>(m_tokens[index].content[depth]); };
        const auto wanted = static_cast<unsigned char>(text[depth]);
        // The run shares its first depth bytes, so it is sorted by the next one, and two binary
        // searches find the part that matches the text.
        first = std::partition_point(first, last, [&](std::size_t index) { return byteAt(index) < wanted; });
        last = std::partition_point(first, last, [&](std::size_t index) { return byteAt(index) == wanted; });
    }
}

std::vector<AddedTokens::Segment> AddedTokens::split(std::string_view text, bool normalizedText) const
{
    std::vector<Segment> segments;
    std::size_t plainStart = 0;
    std::size_t pos = 0;
    std::vector<std::size_t> candidates;
    while (pos < text.size()) {
        if (!m_startsSome[static_cast<unsigned char>(text[pos])]) {
            ++pos;
            continue;
        }
        prefixesOf(text.substr(pos), candidates);
        const AddedToken* found = nullptr;
        // Longest first; of equal contents, the first in the file.
        std::stable_sort(candidates.begin(), candidates.end(), [&](std::size_t a, std::size_t b) {
            return m_tokens[a].content.size() > m_tokens[b].content.size();
        });
        // A longer candidate ruled out by its flags gives way to a shorter one.
        for (const std::size_t index : candidates) {
            const AddedToken& token = m_tokens[index];
            if (token.normalized != normalizedText)
                continue;
            if (token.singleWord) {
                // The ends of the text count as boundaries: a single-word cat matches in "a cat."
                // but not in "cats".
                const std::size_t end = pos + token.content.size();
                if ((pos > 0 && isWordByte(text[pos - 1])) || (end < text.size() && isWordByte(text[end])))
                    continue;
            }
            found = &token;
            break;
        }
        if (!found) {
            ++pos;
            continue;
        }
        // Whitespace is given up only as far back as plainStart, so the plain run never gets a
        // negative length.
        std::size_t plainEnd = pos;
        if (found->leftStrip)
            while (plainEnd > plainStart && isSpace(text[plainEnd - 1]))
                --plainEnd;
        // Pushed even when empty, so plain runs and tokens alternate and n matches give 2n + 1
        // segments. The views point into text, which must outlive them.
        segments.push_back({text.substr(plainStart, plainEnd - plainStart), std::nullopt});
        segments.push_back({std::string_view(), found->id});
        pos += found->content.size();
        // Whitespace absorbed here is not searched again, so an added token made of spaces or
        // newlines does not match in it.
        if (found->rightStrip)
            while (pos < text.size() && isSpace(text[pos]))
                ++pos;
        plainStart = pos;
    }
    segments.push_back({text.substr(plainStart), std::nullopt});
    return segments;
}

const AddedToken* AddedTokens::byId(TokenId id) const
{
    const auto it = m_byId.find(id);
    // The pointer refers into m_tokens, so it must not be kept longer than this object.
    return it == m_byId.end() ? nullptr : &m_tokens[it->second];
}

const AddedToken* AddedTokens::byContent(std::string_view content) const
{
    const auto it = m_byContent.find(std::string(content));
    return it == m_byContent.end() ? nullptr : &m_tokens[it->second];
}

} // namespace qm::runtime
