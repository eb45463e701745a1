#include "runtime/text/tokenizer/tokenizer.h"

#include "runtime/text/model_files.h"
#include "runtime/text/text_errors.h"
#include "runtime/text/tokenizer/added_tokens.h"
#include "runtime/text/tokenizer/bpe_json.h"
#include "runtime/text/tokenizer/normalizer.h"
#include "runtime/text/tokenizer/pre_tokenizer.h"
#include "runtime/text/tokenizer/token_decoder.h"
#include "runtime/text/utf8_text.h"

#include <algorithm>

namespace qm::runtime {

namespace {

constexpr std::size_t kTokenizerFileLimit = 256u << 20;
constexpr std::size_t kConfigFileLimit = 16u << 20;

// Key order of tokenizer files does not matter, and an ordered object would make loading a
// vocabulary of 150k entries quadratic.
using Json = nlohmann::json;

Json parseJson(std::string_view text, const char* what)
{
    try {
        return Json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        throw TokenizerError(std::string(what) + " is not valid JSON: " + e.what());
    }
}

// A member of a JSON object without copying it; null when absent.
const Json& member(const Json& object, const char* key)
{
    static const Json null;
    const auto it = object.find(key);
    return it == object.end() ? null : *it;
}

// What addSpecialTokens puts around a sequence: token texts before and after it.
struct SequenceTemplate {
    std::vector<std::string> before;
    std::vector<std::string> after;
};

SequenceTemplate templateFrom(const Json& postProcessor, const Json& config)
{
    SequenceTemplate result;
    if (postProcessor.is_object() && postProcessor.value("type", "") == "TemplateProcessing") {
        bool seenSequence = false;
        for (const auto& piece : postProcessor.value("single", Json::array())) {
            if (piece.contains("Sequence")) {
                seenSequence = true;
            } else if (piece.contains("SpecialToken")) {
                const std::string id = piece["SpecialToken"].value("id", "");
                (seenSequence ? result.after : result.before).push_back(id);
            }
        }
        return result;
    }
    if (config.value("add_bos_token", false))
        if (auto bos = specialTokenText(config, "bos_token"))
            result.before.push_back(*bos);
    if (config.value("add_eos_token", false))
        if (auto eos = specialTokenText(config, "eos_token"))
            result.after.push_back(*eos);
    return result;
}

} // namespace

struct Tokenizer::Impl {
    std::unique_ptr<BpeModel> model;
    PreTokenizer preTokenizer;
    AddedTokens addedTokens;
    Normalizer normalizer;
    std::optional<TokenDecoder> decoder;
    std::vector<TokenId> prefix;
    std::vector<TokenId> suffix;
    SpecialTokens special;
    std::vector<TokenId> eosIds;
    std::size_t idLimit = 0;

    std::optional<TokenId> idOf(std::string_view token) const
    {
        if (const AddedToken* added = addedTokens.byContent(token))
            return added->id;
        return model->idOf(token);
    }

    // Appends the ids of normalized text without added tokens.
    void encodeNormalized(std::string_view text, std::vector<TokenId>& ids) const
    {
        std::vector<std::string_view> words;
        preTokenizer.split(text, words);
        for (const auto word : words)
            model->encodeWord(word, ids);
    }

    std::vector<TokenId> idsOf(const std::vector<std::string>& tokens) const
    {
        std::vector<TokenId> ids;
        for (const auto& token : tokens) {
            const auto id = idOf(token);
            if (!id)
                throw TokenizerError("post-processor token is not in the vocabulary: " + token);
            ids.push_back(*id);
        }
        return ids;
    }
};

Tokenizer::Tokenizer(std::shared_ptr<const Impl> impl)
    : m_impl(std::move(impl))
{
}

Tokenizer Tokenizer::fromFolder(const std::filesystem::path& folder)
{
    const auto tokenizerJson = readOptionalModelFile(folder / "tokenizer.json", kTokenizerFileLimit);
    if (!tokenizerJson)
        throw TokenizerError("the model folder " + folder.string() + " has no tokenizer.json");
    const auto config = readOptionalModelFile(folder / "tokenizer_config.json", kConfigFileLimit);
    const auto generation = readOptionalModelFile(folder / "generation_config.json", kConfigFileLimit);
    return fromJson(*tokenizerJson, config.value_or(std::string()), generation.value_or(std::string()));
}

Tokenizer Tokenizer::fromJson(std::string_view tokenizerJson, std::string_view configJson,
                              std::string_view generationConfigJson)
{
    // The BPE tables are read from the text; the rest, small, as a JSON document.
    const bpe_json::ModelTables tables = bpe_json::locate(tokenizerJson);
    const Json tokenizer = parseJson(bpe_json::withoutTables(tokenizerJson, tables), "tokenizer.json");
    const Json config = configJson.empty() ? Json::object() : parseJson(configJson, "tokenizer_config.json");
    const Json generation =
        generationConfigJson.empty() ? Json::object() : parseJson(generationConfigJson, "generation_config.json");
    if (!tokenizer.is_object() || !config.is_object() || !generation.is_object())
        throw TokenizerError("tokenizer files must hold JSON objects");

    auto impl = std::make_shared<Impl>();
    try {
        impl->preTokenizer = PreTokenizer::fromJson(member(tokenizer, "pre_tokenizer"));
        const bool byteLevel = impl->preTokenizer.isByteLevel();
        impl->decoder = TokenDecoder::fromJson(member(tokenizer, "decoder"), byteLevel);
        const TokenDecoder& decoder = *impl->decoder;
        impl->model = BpeModel::fromJson(member(tokenizer, "model"), {tables.vocab, tables.merges},
                                         byteLevel ? BpeAlphabet::bytes : BpeAlphabet::characters,
                                         [&decoder](std::string_view spelling) { return decoder.decode(spelling); });
        impl->addedTokens = AddedTokens::fromJson(member(tokenizer, "added_tokens"));
        impl->normalizer = Normalizer::fromJson(member(tokenizer, "normalizer"));
    } catch (const nlohmann::json::exception& e) {
        throw TokenizerError(std::string("malformed tokenizer.json: ") + e.what());
    }

    impl->idLimit = impl->model->idLimit();
    for (const auto& token : impl->addedTokens.all())
        impl->idLimit = std::max(impl->idLimit, static_cast<std::size_t>(token.id) + 1);

    const SequenceTemplate sequence = templateFrom(member(tokenizer, "post_processor"), config);
    impl->prefix = impl->idsOf(sequence.before);
    impl->suffix = impl->idsOf(sequence.after);

    SpecialTokens& special = impl->special;
    special.bos = specialTokenText(config, "bos_token");
    special.eos = specialTokenText(config, "eos_token");
    special.unk = specialTokenText(config, "unk_token");
    special.pad = specialTokenText(config, "pad_token");
    const auto idOf = [&](const std::optional<std::string>& text) {
        return text ? impl->idOf(*text) : std::nullopt;
    };
    special.bosId = idOf(special.bos);
    special.eosId = idOf(special.eos);
    special.unkId = idOf(special.unk);
    special.padId = idOf(special.pad);

    if (special.eosId)
        impl->eosIds.push_back(*special.eosId);
    const auto generationEos = generation.find("eos_token_id");
    if (generationEos != generation.end()) {
        const Json list = generationEos->is_array() ? *generationEos : Json::array({*generationEos});
        for (const auto& id : list)
            if (id.is_number_integer() && std::find(impl->eosIds.begin(), impl->eosIds.end(), id.get<TokenId>())
                    == impl->eosIds.end())
                impl->eosIds.push_back(id.get<TokenId>());
    }
    return Tokenizer(std::move(impl));
}

std::vector<TokenId> Tokenizer::encode(std::string_view text, bool addSpecialTokens) const
{
    const Impl& impl = *m_impl;
    const std::string valid = utf8::sanitize(text);
    std::vector<TokenId> ids;
    ids.reserve(valid.size() / 3 + 4);
    if (addSpecialTokens)
        ids.insert(ids.end(), impl.prefix.begin(), impl.prefix.end());

    // As the reference library does: tokens marked "normalized" are looked for in the normalized
    // text of the runs between the others.
    for (const auto& segment : impl.addedTokens.split(valid)) {
        if (segment.token) {
            ids.push_back(*segment.token);
            continue;
        }
        if (segment.text.empty())
            continue;
        const std::string normalized = impl.normalizer.apply(segment.text);
        if (!impl.addedTokens.hasNormalized()) {
            impl.encodeNormalized(normalized, ids);
            continue;
        }
        for (const auto& part : impl.addedTokens.split(normalized, true)) {
            if (part.token)
                ids.push_back(*part.token);
            else
                impl.encodeNormalized(part.text, ids);
        }
    }

    if (addSpecialTokens)
        ids.insert(ids.end(), impl.suffix.begin(), impl.suffix.end());
    return ids;
}

std::string Tokenizer::tokenBytes(TokenId id, bool skipSpecialTokens) const
{
    if (const AddedToken* added = m_impl->addedTokens.byId(id)) {
        if (skipSpecialTokens && added->special)
            return {};
        // Added tokens go through the decoder's replacements too ("▁▁" reads as two spaces);
        // byte-level decoding leaves their text as written.
        if (m_impl->decoder->isByteLevel())
            return added->content;
        return m_impl->decoder->decode(added->content).value_or(added->content);
    }
    const std::string* bytes = m_impl->model->bytesOf(id);
    return bytes ? *bytes : std::string();
}

std::string Tokenizer::decode(std::span<const TokenId> ids, bool skipSpecialTokens) const
{
    std::string bytes;
    for (const TokenId id : ids)
        bytes += tokenBytes(id, skipSpecialTokens);
    return utf8::sanitize(bytes);
}

std::optional<TokenId> Tokenizer::tokenToId(std::string_view token) const
{
    return m_impl->idOf(token);
}

std::optional<std::string> Tokenizer::idToToken(TokenId id) const
{
    if (const AddedToken* added = m_impl->addedTokens.byId(id))
        return added->content;
    if (const std::string* token = m_impl->model->tokenOf(id))
        return *token;
    return std::nullopt;
}

bool Tokenizer::isSpecial(TokenId id) const
{
    const AddedToken* added = m_impl->addedTokens.byId(id);
    return added && added->special;
}

const std::vector<AddedToken>& Tokenizer::addedTokens() const
{
    return m_impl->addedTokens.all();
}

const SpecialTokens& Tokenizer::specialTokens() const
{
    return m_impl->special;
}

const std::vector<TokenId>& Tokenizer::eosTokenIds() const
{
    return m_impl->eosIds;
}

std::size_t Tokenizer::idLimit() const
{
    return m_impl->idLimit;
}

} // namespace qm::runtime
