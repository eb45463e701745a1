#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm::runtime {

using TokenId = std::int32_t;

// The BPE model of tokenizer.json for byte-level vocabularies. Words are raw bytes; merges are
// applied lowest rank first (leftmost on ties) with a heap, and finished words are cached.
// Thread-safe: the cache is guarded by a mutex, everything else is immutable after loading.
class BpeModel final {
public:
    // Reads "vocab" and "merges" (as "a b" strings or as [a, b] pairs) and the options
    // ignore_merges and fuse_unk; empty or null subword affixes, dropout and byte_fallback are
    // accepted, any other value or option throws TokenizerError naming it.
    static std::unique_ptr<BpeModel> fromJson(const nlohmann::json& model);

    // Appends the token ids of one word.
    void encodeWord(std::string_view word, std::vector<TokenId>& out) const;

    // Vocabulary lookups in the vocabulary's own (byte-level) spelling.
    std::optional<TokenId> idOf(std::string_view token) const;
    const std::string* tokenOf(TokenId id) const;
    // The raw bytes a vocabulary id stands for; nullptr for ids outside the vocabulary.
    const std::string* bytesOf(TokenId id) const;

    // One past the highest vocabulary id.
    std::size_t idLimit() const { return m_tokens.size(); }

private:
    struct Merge {
        std::uint32_t rank;
        TokenId result;
    };
    static std::uint64_t pairKey(TokenId left, TokenId right)
    {
        return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(left)) << 32) | static_cast<std::uint32_t>(right);
    }
    void mergeWord(std::string_view word, std::vector<TokenId>& out) const;

    std::vector<std::string> m_tokens;  // by id, vocabulary spelling; empty for unused ids
    std::vector<std::string> m_bytes;   // by id, raw bytes
    std::vector<bool> m_present;
    std::unordered_map<std::string, TokenId> m_tokenIds;
    std::array<TokenId, 256> m_byteIds{};
    std::unordered_map<std::uint64_t, Merge> m_merges;
    std::optional<TokenId> m_unknownId;
    bool m_ignoreMerges = false;
    bool m_fuseUnknown = false;

    mutable std::mutex m_cacheMutex;
    mutable std::unordered_map<std::string, std::vector<TokenId>> m_cache;  // guarded by m_cacheMutex
};

} // namespace qm::runtime
