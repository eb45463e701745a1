#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm::runtime {

using TokenId = std::int32_t;

// What the symbols of a BPE vocabulary are.
enum class BpeAlphabet {
    bytes,       // GPT-2 byte-level: every byte is one printable character of the vocabulary
    characters,  // Unicode characters as written (with "▁" for spaces), optionally falling back
                 // to <0xNN> byte tokens for characters the vocabulary lacks
};

// The BPE model of tokenizer.json. Words start as one symbol per byte (byte-level) or per
// character; merges are applied lowest rank first (leftmost on ties) with a heap, and finished
// words are cached. Thread-safe: the cache is guarded by a mutex, everything else is immutable
// after loading.
class BpeModel final {
public:
    // The raw bytes a vocabulary spelling stands for; nullopt when it cannot be decoded.
    using SpellingDecoder = std::function<std::optional<std::string>(std::string_view spelling)>;

    // The texts of the model's "vocab" object and "merges" array (as "a b" strings or as [a, b]
    // pairs; empty when there are none), read without a JSON document (see bpe_json.h).
    struct TablesText {
        std::string_view vocab;
        std::string_view merges;
    };

    // Reads the tables and, from `model`, the options ignore_merges, fuse_unk and (for
    // characters) byte_fallback; empty or null subword affixes and dropout are accepted, any
    // other value or option throws TokenizerError naming it (the object's own "vocab" and
    // "merges" are not read). `decodeSpelling` gives each token's bytes for decoding.
    static std::unique_ptr<BpeModel> fromJson(const nlohmann::json& model, TablesText tables, BpeAlphabet alphabet,
                                              const SpellingDecoder& decodeSpelling);

    // Appends the token ids of one word.
    void encodeWord(std::string_view word, std::vector<TokenId>& out) const;

    // Vocabulary lookups in the vocabulary's own (byte-level) spelling.
    std::optional<TokenId> idOf(std::string_view token) const;
    const std::string* tokenOf(TokenId id) const;
    // The raw bytes a vocabulary id stands for; nullptr for ids outside the vocabulary.
    const std::string* bytesOf(TokenId id) const;

    // One past the highest vocabulary id.
    std::size_t idLimit() const { return m_entryOfId.size(); }

private:
    struct Merge {
        std::uint32_t rank;
        TokenId result;
    };
    static std::uint64_t pairKey(TokenId left, TokenId right)
    {
        return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(left)) << 32) | static_cast<std::uint32_t>(right);
    }
    // Open-addressing slot of a merge; key kNoPair marks an empty one.
    struct MergeSlot {
        std::uint64_t key;
        Merge merge;
    };
    static constexpr std::uint64_t kNoPair = ~std::uint64_t{0};
    const Merge* findMerge(TokenId left, TokenId right) const;
    void readVocabulary(std::string_view text, const SpellingDecoder& decodeSpelling);
    void readMerges(std::string_view text);
    void mergeWord(std::string_view word, std::vector<TokenId>& out) const;
    struct Symbol {
        TokenId id;
        int prev;
        int next;
    };
    void appendByteSymbols(std::string_view word, std::vector<Symbol>& symbols) const;
    void appendCharacterSymbols(std::string_view word, std::vector<Symbol>& symbols) const;

    // Flat tables: a 262k-entry vocabulary with half a million merges loads in a fraction of a
    // second this way, where node-based maps of strings took seconds.
    std::vector<std::string> m_spellings;    // vocabulary spellings, in file order
    // Open addressing over spellings, the id in the slot and short spellings too, so that a
    // lookup touches one cache line; a long spelling's slot holds its index in m_spellings.
    struct SpellingSlot {
        static constexpr std::size_t kInline = 11;
        static constexpr std::uint8_t kLong = 255;
        TokenId id = -1;          // -1 for an empty slot
        std::uint8_t length = 0;  // the spelling's length when it fits inline, else kLong
        char text[kInline] = {};
    };
    bool slotHolds(const SpellingSlot& slot, std::string_view token) const;
    std::vector<SpellingSlot> m_spellingSlots;
    std::vector<std::int32_t> m_entryOfId;   // by id: its spelling's index, -1 for unused ids
    // By entry (as m_spellings), raw bytes: by id, a few entries with ids up to 2^24 had cost
    // 16M empty strings (512 MB).
    std::vector<std::string> m_bytes;
    BpeAlphabet m_alphabet = BpeAlphabet::bytes;
    std::array<TokenId, 256> m_byteIds{};  // the token of each byte (byte-level or <0xNN>); -1 if none
    std::vector<MergeSlot> m_mergeSlots;  // open addressing, a power of two in size
    std::optional<TokenId> m_unknownId;
    bool m_ignoreMerges = false;
    bool m_fuseUnknown = false;
    bool m_byteFallback = false;

    mutable std::mutex m_cacheMutex;
    mutable std::unordered_map<std::string, std::vector<TokenId>> m_cache;  // guarded by m_cacheMutex
};

} // namespace qm::runtime
