/*
 * Turns words into token ids by byte-pair merging, with tables loaded once from tokenizer.json.
 * Loading runs in a fixed order: options, vocabulary, merges, then the fallback bytes and the
 * unknown token, because the later steps look ids up in the vocabulary table. Encoding tries a
 * whole-word match if merges may be ignored, then the word cache, and otherwise splits the word
 * into linked symbols and joins neighbours through a heap. Spellings and merge pairs sit in
 * open-addressing tables that are never changed after loading, so encoding locks only around the
 * cache.
 */
#include "runtime/text/tokenizer/bpe_model.h"

#include "runtime/text/text_errors.h"
#include "runtime/text/tokenizer/json_errors.h"
#include "runtime/text/tokenizer/bpe_json.h"
#include "runtime/text/tokenizer/byte_level.h"

#include <algorithm>
#include <cstring>
#include <queue>

namespace qm::runtime {

namespace {

// The cache is emptied in full once it holds 262144 words. Words over 256 bytes never enter it and
// are merged afresh on each call, which bounds the size of a key.
constexpr std::size_t kCacheLimit = 1 << 18;
constexpr std::size_t kCachedWordLimit = 256;

// A table size for open addressing: a power of two at least twice the entries.
std::size_t slotCount(std::size_t entries)
{
    // With 100 entries the size doubles 16, 32, 64, 128, 256 and stops, since 256 is at least 200.
    // Staying at most half full guarantees an empty slot, which is what ends every probe loop
    // below.
    std::size_t slots = 16;
    while (slots < 2 * entries)
        slots *= 2;
    return slots;
}

std::size_t hashOf(std::string_view text)
{
    return std::hash<std::string_view>{}(text);
}

// Tables keep only the low bits of a hash, and a pair key has the right id in its low half.
// Unmixed, all pairs sharing a right id would start probing at the same slot.
std::size_t hashOf(std::uint64_t key)
{
    key ^= key >> 33;
    key *= 0xff51afd7ed558ccdULL;
    key ^= key >> 33;
    key *= 0xc4ceb9fe1a85ec53ULL;
    return static_cast<std::size_t>(key ^ (key >> 33));
}

// The options of the BPE model object. Null means the default everywhere, as the tokenizers
// library reads it; a key or value this model does not implement fails, naming it.
struct BpeOptions {
    bool ignoreMerges = false;
    bool fuseUnknown = false;
    bool byteFallback = false;
};

// Members handled by fromJson are skipped here. The null test sits in the same condition, so a
// null value passes even under a key that is otherwise refused.
BpeOptions readOptions(const nlohmann::json& model, BpeAlphabet alphabet)
{
    BpeOptions options;
    const auto unsupported = [](const std::string& key, const nlohmann::json& value) {
        // Numbers and flags are shown as written; other values are only described.
        const std::string shown = value.is_number() || value.is_boolean() ? value.dump() : tokenizer_json::describe(value);
        return tokenizer_json::KeyedError(tokenizer_json::kTokenizerFile, tokenizer_json::member("model", key),
                                          "unsupported BPE option value: " + shown);
    };
    const auto flag = [&](const std::string& key, const nlohmann::json& value) {
        if (!value.is_boolean())
            throw unsupported(key, value);
        return value.get<bool>();
    };
    for (const auto& [key, value] : model.items()) {
        if (key == "type" || key == "vocab" || key == "merges" || key == "unk_token" || value.is_null())
            continue;
        if (key == "continuing_subword_prefix" || key == "end_of_word_suffix") {
            // Only an empty affix is accepted, because the symbol builders below add no prefix or
            // suffix to what they look up.
            if (!value.is_string() || !value.get_ref<const std::string&>().empty())
                throw unsupported(key, value);
        } else if (key == "dropout") {
            // Both 0 and 0.0 pass; merging here is deterministic and skips no merge at random.
            if (!value.is_number() || value.get<double>() != 0.0)
                throw unsupported(key, value);
        } else if (key == "byte_fallback") {
            // Byte-level vocabularies spell every byte already; a fallback there is not implemented.
            options.byteFallback = flag(key, value);
            // An explicit false is fine for a byte-level vocabulary; only true is refused.
            if (options.byteFallback && alphabet == BpeAlphabet::bytes)
                throw unsupported(key, value);
        } else if (key == "ignore_merges") {
            options.ignoreMerges = flag(key, value);
        } else if (key == "fuse_unk") {
            options.fuseUnknown = flag(key, value);
        } else {
            throw unsupported(key, value);
        }
    }
    return options;
}

tokenizer_json::KeyedError vocabularyError(std::string_view token, const std::string& what)
{
    return tokenizer_json::KeyedError(tokenizer_json::kTokenizerFile, "model.vocab." + tokenizer_json::quoted(token), what);
}

std::string fallbackByteSpelling(unsigned char byte)
{
    // Digits are upper case and always two: byte 10 gives "<0x0A>", from 10 >> 4 = 0 and 10 & 15 =
    // 10.
    static constexpr char digits[] = "0123456789ABCDEF";
    return std::string("<0x") + digits[byte >> 4] + digits[byte & 15] + ">";
}

// The UTF-8 length of the character starting with this (valid) lead byte.
std::size_t characterLength(unsigned char lead)
{
    // For example 0xE2 is below 0xF0 but not below 0xE0, so it gives 3. The result can exceed the
    // bytes left in a word, so the caller has to clamp it.
    return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

} // namespace

std::unique_ptr<BpeModel> BpeModel::fromJson(const nlohmann::json& model, TablesText tables, BpeAlphabet alphabet,
                                             const SpellingDecoder& decodeSpelling)
{
    if (!model.is_object())
        throw TokenizerError(tokenizer_json::expected("an object", model));
    const auto type = model.find("type");
    // A missing type is accepted as BPE; a present one has to be the string "BPE".
    if (type != model.end() && !(type->is_string() && type->get_ref<const std::string&>() == "BPE"))
        throw tokenizer_json::KeyedError(tokenizer_json::kTokenizerFile, "model.type",
                                         "unsupported tokenizer model: "
                                             + (type->is_string() ? tokenizer_json::quoted(type->get_ref<const std::string&>())
                                                                  : tokenizer_json::describe(*type)));
    const BpeOptions options = readOptions(model, alphabet);
    // Only the opening brace is checked here; the rest is checked while the entries are read. The
    // empty test comes first because front() needs at least one character.
    if (tables.vocab.empty() || tables.vocab.front() != '{')
        throw tokenizer_json::KeyedError(tokenizer_json::kTokenizerFile, "model.vocab", "missing, or not an object");

    auto result = std::unique_ptr<BpeModel>(new BpeModel());
    result->m_alphabet = alphabet;
    result->m_ignoreMerges = options.ignoreMerges;
    result->m_fuseUnknown = options.fuseUnknown;
    result->m_byteFallback = options.byteFallback;
    // Zero is a valid token id, so the array's zero initial value cannot mean "none". This has to
    // precede readVocabulary, which fills in entries for byte-level vocabularies.
    result->m_byteIds.fill(-1);
    result->readVocabulary(tables.vocab, decodeSpelling);
    // Absent merges are allowed: the merge table then stays empty and findMerge returns nullptr
    // for every pair.
    if (!tables.merges.empty() && tables.merges.front() != '[')
        throw tokenizer_json::KeyedError(tokenizer_json::kTokenizerFile, "model.merges", "the merges are not a list");
    if (!tables.merges.empty())
        result->readMerges(tables.merges);

    // Bytes whose <0xNN> token is absent keep -1, and a character containing one of them cannot
    // use the fallback.
    if (alphabet == BpeAlphabet::characters && options.byteFallback) {
        for (int byte = 0; byte < 256; ++byte)
            if (const auto id = result->idOf(fallbackByteSpelling(static_cast<unsigned char>(byte))))
                result->m_byteIds[byte] = *id;
    }

    // If the named token is not in the vocabulary, m_unknownId stays unset and input that cannot
    // be spelled yields no token.
    const auto unknown = model.find("unk_token");
    if (unknown != model.end() && unknown->is_string())
        result->m_unknownId = result->idOf(unknown->get<std::string>());
    return result;
}

// Works in two passes: the tables can be sized only when the number of entries and the highest id
// are known, so the first pass just collects spellings and ids.
void BpeModel::readVocabulary(std::string_view text, const SpellingDecoder& decodeSpelling)
{
    std::int64_t maxId = -1;
    std::vector<TokenId> ids;  // by spelling
    bpe_json::forEachVocabEntry(text, [&](std::string_view token, std::int64_t id) {
        // Checked before the cast to the 32-bit TokenId. The bound also limits m_entryOfId, which
        // gets one element per possible id up to the highest one used.
        if (id < 0 || id > (1 << 24))
            throw vocabularyError(token, "expected an integer id from 0 to " + std::to_string(1 << 24));
        m_spellings.emplace_back(token);
        ids.push_back(static_cast<TokenId>(id));
        maxId = std::max(maxId, id);
    });

    // Ids 0, 1 and 5 give six elements, with 2 to 4 left at -1. An empty vocabulary gives maxId -1
    // and thus size 0.
    m_entryOfId.assign(static_cast<std::size_t>(maxId + 1), -1);
    m_bytes.resize(m_spellings.size());
    m_spellingSlots.assign(slotCount(m_spellings.size()), SpellingSlot{});
    const std::size_t mask = m_spellingSlots.size() - 1;
    for (std::size_t entry = 0; entry < m_spellings.size(); ++entry) {
        const std::string& token = m_spellings[entry];
        const TokenId id = ids[entry];
        // Since the size is a power of two, the mask acts as a modulo. Insertion walks the same
        // slots a lookup would, so a duplicate is met before the first free slot.
        std::size_t slot = hashOf(std::string_view(token)) & mask;
        for (; m_spellingSlots[slot].id >= 0; slot = (slot + 1) & mask)
            if (slotHolds(m_spellingSlots[slot], token))
                throw vocabularyError(token, "the vocabulary lists this token twice");
        SpellingSlot& free = m_spellingSlots[slot];
        free.id = id;
        // Inline lengths reach at most 11, so they never equal kLong. A longer spelling stores its
        // entry index in the first bytes of text, through memcpy because a char array has no
        // alignment suited to an integer.
        if (token.size() <= SpellingSlot::kInline) {
            free.length = static_cast<std::uint8_t>(token.size());
            std::copy(token.begin(), token.end(), free.text);
        } else {
            free.length = SpellingSlot::kLong;
            const auto index = static_cast<std::uint32_t>(entry);
            std::memcpy(free.text, &index, sizeof index);
        }

        auto bytes = decodeSpelling(token);
        if (!bytes)
            throw vocabularyError(token, "the decoder cannot spell this token out");
        // The byte is taken from the decoded form, not the spelling, which may be a different
        // character.
        if (m_alphabet == BpeAlphabet::bytes && bytes->size() == 1)
            m_byteIds[static_cast<unsigned char>((*bytes)[0])] = id;
        // If two spellings share an id, tokenOf and bytesOf return the later one, while idOf still
        // finds both.
        m_entryOfId[id] = static_cast<std::int32_t>(entry);
        m_bytes[entry] = std::move(*bytes);
    }
}

// An entry's position in the list is its rank, so merges.size() serves as both the rank and the
// index named in errors. The vocabulary must already be loaded.
void BpeModel::readMerges(std::string_view text)
{
    std::vector<MergeSlot> merges;
    std::string joined;
    bpe_json::forEachMerge(text, [&](std::string_view left, std::string_view right) {
        joined.assign(left).append(right);
        const auto leftId = idOf(left);
        const auto rightId = idOf(right);
        const auto mergedId = idOf(joined);
        // Merging "th" with "e" needs "th", "e" and "the" to be tokens, as the merge result is
        // stored as an id.
        if (!leftId || !rightId || !mergedId)
            throw tokenizer_json::KeyedError(tokenizer_json::kTokenizerFile, tokenizer_json::element("model.merges", merges.size()),
                                             "a merge of tokens outside the vocabulary: " + tokenizer_json::quoted(left) + " "
                                                 + tokenizer_json::quoted(right));
        merges.push_back({pairKey(*leftId, *rightId), Merge{static_cast<std::uint32_t>(merges.size()), *mergedId}});
    });

    // kNoPair would need both ids to be -1, and vocabulary ids are never negative, so no real pair
    // looks like an empty slot.
    m_mergeSlots.assign(slotCount(merges.size()), MergeSlot{kNoPair, {}});
    const std::size_t mask = m_mergeSlots.size() - 1;
    for (const MergeSlot& merge : merges) {
        std::size_t slot = hashOf(merge.key) & mask;
        while (m_mergeSlots[slot].key != kNoPair && m_mergeSlots[slot].key != merge.key)
            slot = (slot + 1) & mask;
        if (m_mergeSlots[slot].key == kNoPair)  // a repeated pair keeps its first (lowest) rank
            m_mergeSlots[slot] = merge;
    }
}

const BpeModel::Merge* BpeModel::findMerge(TokenId left, TokenId right) const
{
    // An empty table has no slot to probe, and its size minus one would wrap around to a huge
    // mask.
    if (m_mergeSlots.empty())
        return nullptr;
    const std::uint64_t key = pairKey(left, right);
    const std::size_t mask = m_mergeSlots.size() - 1;
    for (std::size_t slot = hashOf(key) & mask; m_mergeSlots[slot].key != kNoPair; slot = (slot + 1) & mask)
        if (m_mergeSlots[slot].key == key)
            return &m_mergeSlots[slot].merge;
    return nullptr;
}

// Expects an occupied slot: an empty one has length 0 and would match an empty token, so callers
// test the id first.
bool BpeModel::slotHolds(const SpellingSlot& slot, std::string_view token) const
{
    // Comparing lengths first also rules out long slots, whose text holds an index rather than
    // characters.
    if (token.size() <= SpellingSlot::kInline)
        return slot.length == token.size() && std::string_view(slot.text, token.size()) == token;
    if (slot.length != SpellingSlot::kLong)
        return false;
    std::uint32_t index = 0;
    std::memcpy(&index, slot.text, sizeof index);
    return m_spellings[index] == token;
}

std::optional<TokenId> BpeModel::idOf(std::string_view token) const
{
    if (m_spellingSlots.empty())
        return std::nullopt;
    const std::size_t mask = m_spellingSlots.size() - 1;
    for (std::size_t slot = hashOf(token) & mask; m_spellingSlots[slot].id >= 0; slot = (slot + 1) & mask)
        if (slotHolds(m_spellingSlots[slot], token))
            return m_spellingSlots[slot].id;
    return std::nullopt;
}

const std::string* BpeModel::tokenOf(TokenId id) const
{
    // The sign is tested before the cast, which would turn a negative id into a large index. The
    // last test catches gaps between used ids.
    if (id < 0 || static_cast<std::size_t>(id) >= m_entryOfId.size() || m_entryOfId[id] < 0)
        return nullptr;
    return &m_spellings[m_entryOfId[id]];
}

const std::string* BpeModel::bytesOf(TokenId id) const
{
    if (id < 0 || static_cast<std::size_t>(id) >= m_entryOfId.size() || m_entryOfId[id] < 0)
        return nullptr;
    return &m_bytes[m_entryOfId[id]];
}

// Appends to out and leaves what is already there. The result comes from a whole-word match, the
// cache or mergeWord, in that order.
void BpeModel::encodeWord(std::string_view word, std::vector<TokenId>& out) const
{
    if (word.empty())
        return;
    if (m_ignoreMerges) {
        // A word that is itself in the vocabulary is that one token, whatever the merges say.
        const auto id = m_alphabet == BpeAlphabet::bytes ? idOf(byte_level::encode(word)) : idOf(word);
        if (id) {
            out.push_back(*id);
            return;
        }
    }
    if (word.size() > kCachedWordLimit) {
        mergeWord(word, out);
        return;
    }
    std::string key(word);
    {
        // The lock ends with this block, so threads can merge different words at the same time.
        // Hits are copied out while it is held, because another thread may clear the cache
        // afterwards.
        const std::lock_guard lock(m_cacheMutex);
        const auto it = m_cache.find(key);
        if (it != m_cache.end()) {
            out.insert(out.end(), it->second.begin(), it->second.end());
            return;
        }
    }
    // out may already hold ids of earlier words; only the part added from here on belongs in the
    // cache.
    const std::size_t first = out.size();
    mergeWord(word, out);
    std::vector<TokenId> ids(out.begin() + static_cast<std::ptrdiff_t>(first), out.end());
    const std::lock_guard lock(m_cacheMutex);
    if (m_cache.size() >= kCacheLimit)
        m_cache.clear();
    // Two threads may have merged the same word meanwhile. emplace keeps the entry already there,
    // and both results are equal because the tables do not change.
    m_cache.emplace(std::move(key), std::move(ids));
}

// Links are plain indexes: the third symbol gets prev 1 and next 3. The first gets prev -1, while
// the last points one past the end until mergeWord corrects it.
void BpeModel::appendByteSymbols(std::string_view word, std::vector<Symbol>& symbols) const
{
    bool lastWasUnknown = false;
    for (const char c : word) {
        const TokenId id = m_byteIds[static_cast<unsigned char>(c)];
        if (id < 0) {
            // A byte the vocabulary cannot spell: the unknown token (one for a run of them with
            // fuse_unk), or nothing.
            const bool fused = m_fuseUnknown && lastWasUnknown;
            lastWasUnknown = true;
            if (m_unknownId && !fused)
                symbols.push_back({*m_unknownId, static_cast<int>(symbols.size()) - 1, static_cast<int>(symbols.size()) + 1});
            continue;
        }
        lastWasUnknown = false;
        symbols.push_back({id, static_cast<int>(symbols.size()) - 1, static_cast<int>(symbols.size()) + 1});
    }
}

void BpeModel::appendCharacterSymbols(std::string_view word, std::vector<Symbol>& symbols) const
{
    const auto add = [&](TokenId id) {
        symbols.push_back({id, static_cast<int>(symbols.size()) - 1, static_cast<int>(symbols.size()) + 1});
    };
    bool lastWasUnknown = false;
    for (std::size_t pos = 0; pos < word.size();) {
        // The clamp keeps a character cut off at the end of the word within bounds.
        const std::size_t length = std::min(characterLength(static_cast<unsigned char>(word[pos])), word.size() - pos);
        const std::string_view character = word.substr(pos, length);
        pos += length;
        if (const auto id = idOf(character)) {
            add(*id);
            lastWasUnknown = false;
            continue;
        }
        // Byte fallback: the character's bytes as <0xNN> tokens, when the vocabulary has them all.
        if (m_byteFallback
            && std::all_of(character.begin(), character.end(),
                           [&](char byte) { return m_byteIds[static_cast<unsigned char>(byte)] >= 0; })) {
            // A three-byte character becomes three separate symbols, which merges may still join.
            // It counts as known, so it ends a run of unknowns.
            for (const char byte : character)
                add(m_byteIds[static_cast<unsigned char>(byte)]);
            lastWasUnknown = false;
            continue;
        }
        const bool fused = m_fuseUnknown && lastWasUnknown;
        lastWasUnknown = true;
        if (m_unknownId && !fused)
            add(*m_unknownId);
    }
}

// Symbols form a doubly linked list inside a vector, so joining two only relinks indexes. Take
// "abc" with merges b+c (rank 0) and a+bc (rank 1): only b+c is queued at first; joining it at
// position 1 queues a+bc at position 0, and joining that leaves the single token "abc".
void BpeModel::mergeWord(std::string_view word, std::vector<TokenId>& out) const
{
    struct Candidate {
        std::uint32_t rank;
        int pos;
        TokenId left;
        TokenId right;
        TokenId result;
        // std::greater over this puts the smallest rank on top of the queue, and the smallest
        // position among equal ranks.
        bool operator>(const Candidate& other) const
        {
            return rank != other.rank ? rank > other.rank : pos > other.pos;
        }
    };

    std::vector<Symbol> symbols;
    // Each symbol consumes at least one byte of the word, so this capacity is enough.
    symbols.reserve(word.size());
    if (m_alphabet == BpeAlphabet::bytes)
        appendByteSymbols(word, symbols);
    else
        appendCharacterSymbols(word, symbols);
    if (symbols.empty())
        return;
    // Must happen before the first consider call, which uses next as an index unless it is
    // negative.
    symbols.back().next = -1;

    std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> queue;
    const auto consider = [&](int pos) {
        const int next = symbols[pos].next;
        if (next < 0)
            return;
        if (const Merge* merge = findMerge(symbols[pos].id, symbols[next].id))
            queue.push({merge->rank, pos, symbols[pos].id, symbols[next].id, merge->result});
    };
    for (int pos = 0; pos + 1 < static_cast<int>(symbols.size()); ++pos)
        consider(pos);

    while (!queue.empty()) {
        const Candidate top = queue.top();
        queue.pop();
        Symbol& left = symbols[top.pos];
        // Queued candidates are not withdrawn when a neighbour changes, so the ids seen at queuing
        // time are compared with the current ones. If they still match, the same merge applies
        // even if the right-hand symbol now sits elsewhere.
        if (left.id != top.left || left.next < 0 || symbols[left.next].id != top.right)
            continue;  // stale: one side merged since
        const int removed = left.next;
        left.id = top.result;
        left.next = symbols[removed].next;
        if (left.next >= 0)
            symbols[left.next].prev = top.pos;
        // No candidate has a left id of -1, so any still queued for the removed position fails the
        // stale test.
        symbols[removed].id = -1;
        // A merge creates at most two new pairs: the previous symbol with the result, and the
        // result with its new right neighbour.
        if (left.prev >= 0)
            consider(left.prev);
        consider(top.pos);
    }

    // Merging removes only the right-hand symbol, so position 0 always survives as the head of the
    // list.
    for (int pos = 0; pos >= 0; pos = symbols[pos].next)
        out.push_back(symbols[pos].id);
}

} // namespace qm::runtime
