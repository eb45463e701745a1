#include "runtime/text/tokenizer/added_tokens.h"

#include "runtime/text/text_errors.h"
#include "runtime/text/tokenizer/json_errors.h"

#include <algorithm>
#include <cctype>

namespace qm::runtime {

namespace {

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool isWordByte(char c)
{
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
        if (token.content.empty())
            throw KeyedError(kTokenizerFile, member(path, "content"), "empty");
        result.m_byId[token.id] = result.m_tokens.size();
        result.m_byContent[token.content] = result.m_tokens.size();
        result.m_tokens.push_back(std::move(token));
    }
    for (std::size_t i = 0; i < result.m_tokens.size(); ++i)
        result.m_byFirstByte[static_cast<unsigned char>(result.m_tokens[i].content[0])].push_back(i);
    for (auto& list : result.m_byFirstByte)
        std::stable_sort(list.begin(), list.end(), [&](std::size_t a, std::size_t b) {
            return result.m_tokens[a].content.size() > result.m_tokens[b].content.size();
        });
    return result;
}

std::vector<AddedTokens::Segment> AddedTokens::split(std::string_view text, bool normalizedText) const
{
    std::vector<Segment> segments;
    std::size_t plainStart = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto& candidates = m_byFirstByte[static_cast<unsigned char>(text[pos])];
        const AddedToken* found = nullptr;
        for (const std::size_t index : candidates) {
            const AddedToken& token = m_tokens[index];
            if (token.normalized != normalizedText || text.compare(pos, token.content.size(), token.content) != 0)
                continue;
            if (token.singleWord) {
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
        std::size_t plainEnd = pos;
        if (found->leftStrip)
            while (plainEnd > plainStart && isSpace(text[plainEnd - 1]))
                --plainEnd;
        segments.push_back({text.substr(plainStart, plainEnd - plainStart), std::nullopt});
        segments.push_back({std::string_view(), found->id});
        pos += found->content.size();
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
    return it == m_byId.end() ? nullptr : &m_tokens[it->second];
}

const AddedToken* AddedTokens::byContent(std::string_view content) const
{
    const auto it = m_byContent.find(std::string(content));
    return it == m_byContent.end() ? nullptr : &m_tokens[it->second];
}

} // namespace qm::runtime
