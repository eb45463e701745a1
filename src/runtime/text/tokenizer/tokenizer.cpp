#include "runtime/text/tokenizer/tokenizer.h"

#include "runtime/text/model_files.h"
#include "runtime/text/text_errors.h"
#include "runtime/text/tokenizer/added_tokens.h"
#include "runtime/text/tokenizer/bpe_json.h"
#include "runtime/json_nesting.h"
#include "runtime/text/tokenizer/json_errors.h"
#include "runtime/text/tokenizer/normalizer.h"
#include "runtime/text/tokenizer/pre_tokenizer.h"
#include "runtime/text/tokenizer/token_decoder.h"
#include "runtime/text/utf8_text.h"

#include <algorithm>
#include <functional>

namespace qm::runtime {

namespace {

constexpr std::size_t kTokenizerFileLimit = 256u << 20;
constexpr std::size_t kConfigFileLimit = 16u << 20;

// Key order of tokenizer files does not matter, and an ordered object would make loading a
// vocabulary of 150k entries quadratic.
using Json = nlohmann::json;

using tokenizer_json::atPath;
using tokenizer_json::KeyedError;
using tokenizer_json::kTokenizerFile;
constexpr char kConfigFile[] = "tokenizer_config.json";
constexpr char kGenerationFile[] = "generation_config.json";

// The JSON object of a file; `offsetInFile` maps an offset of `text` to one of the file.
Json parseObject(std::string_view text, const char* file,
                 const std::function<std::size_t(std::size_t)>& offsetInFile = [](std::size_t offset) { return offset; })
{
    Json json;
    try {
        json = parseNestingBounded<Json>(text);
    } catch (const JsonNestingError& e) {
        throw KeyedError(file, {}, std::string("not valid JSON: it ") + e.what());
    } catch (const nlohmann::json::parse_error& e) {
        throw tokenizer_json::parseError(file, e, offsetInFile(e.byte > 0 ? e.byte - 1 : 0));
    } catch (const nlohmann::json::exception& e) {
        throw KeyedError(file, {}, "not valid JSON: " + tokenizer_json::jsonErrorText(e));
    }
    if (!json.is_object())
        throw KeyedError(file, {}, tokenizer_json::expected("an object", json));
    return json;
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

bool isTemplateProcessing(const Json& postProcessor)
{
    const Json& type = member(postProcessor, "type");
    return postProcessor.is_object() && type.is_string() && type.get_ref<const std::string&>() == "TemplateProcessing";
}

SequenceTemplate templateFromPostProcessor(const Json& postProcessor)
{
    SequenceTemplate result;
    bool seenSequence = false;
    const Json& single = member(postProcessor, "single");
    if (single.is_null())
        return result;
    if (!single.is_array())
        throw KeyedError(kTokenizerFile, "post_processor.single", tokenizer_json::expected("a list", single));
    for (std::size_t i = 0; i < single.size(); ++i) {
        const Json& piece = single[i];
        if (!piece.is_object())
            throw KeyedError(kTokenizerFile, tokenizer_json::element("post_processor.single", i),
                             tokenizer_json::expected("an object", piece));
        if (piece.contains("Sequence")) {
            seenSequence = true;
        } else if (piece.contains("SpecialToken")) {
            const std::string id = atPath(kTokenizerFile, tokenizer_json::element("post_processor.single", i) + ".SpecialToken.id",
                                          [&] { return piece["SpecialToken"].value("id", ""); });
            (seenSequence ? result.after : result.before).push_back(id);
        }
    }
    return result;
}

SequenceTemplate templateFromConfig(const Json& config)
{
    const auto flag = [&](const char* key) { return atPath(kConfigFile, key, [&] { return config.value(key, false); }); };
    SequenceTemplate result;
    if (flag("add_bos_token"))
        if (auto bos = specialTokenText(config, "bos_token"))
            result.before.push_back(*bos);
    if (flag("add_eos_token"))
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
                throw TokenizerError("the special token " + tokenizer_json::quoted(token) + " is not in the vocabulary");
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
    const auto config = readOptionalModelFile(folder / kConfigFile, kConfigFileLimit);
    const auto generation = readOptionalModelFile(folder / kGenerationFile, kConfigFileLimit);
    try {
        return fromJson(*tokenizerJson, config.value_or(std::string()), generation.value_or(std::string()));
    } catch (const KeyedError& error) {
        // Its text starts with the file's name: name it with the folder.
        throw TokenizerError((folder / error.what()).string());
    }
}

Tokenizer Tokenizer::fromJson(std::string_view tokenizerJson, std::string_view configJson,
                              std::string_view generationConfigJson)
{
    // The BPE tables are read from the text; the rest, small, as a JSON document.
    const bpe_json::ModelTables tables = bpe_json::locate(tokenizerJson);
    const Json tokenizer = parseObject(bpe_json::withoutTables(tokenizerJson, tables), kTokenizerFile, [&](std::size_t offset) {
        return bpe_json::offsetInDocument(offset, tokenizerJson, tables);
    });
    const Json config = configJson.empty() ? Json::object() : parseObject(configJson, kConfigFile);
    const Json generation = generationConfigJson.empty() ? Json::object() : parseObject(generationConfigJson, kGenerationFile);

    // Each part reports its faults at its own key; a fault without a place lands at the part's key.
    const auto part = [&](const char* key, auto&& read) { return atPath(kTokenizerFile, key, read); };
    auto impl = std::make_shared<Impl>();
    impl->preTokenizer = part("pre_tokenizer", [&] { return PreTokenizer::fromJson(member(tokenizer, "pre_tokenizer")); });
    const bool byteLevel = impl->preTokenizer.isByteLevel();
    impl->decoder = part("decoder", [&] { return TokenDecoder::fromJson(member(tokenizer, "decoder"), byteLevel); });
    const TokenDecoder& decoder = *impl->decoder;
    impl->model = part("model", [&] {
        return BpeModel::fromJson(member(tokenizer, "model"), {tables.vocab, tables.merges},
                                  byteLevel ? BpeAlphabet::bytes : BpeAlphabet::characters,
                                  [&decoder](std::string_view spelling) { return decoder.decode(spelling); });
    });
    impl->addedTokens = part("added_tokens", [&] { return AddedTokens::fromJson(member(tokenizer, "added_tokens")); });
    impl->normalizer = part("normalizer", [&] { return Normalizer::fromJson(member(tokenizer, "normalizer")); });

    impl->idLimit = impl->model->idLimit();
    for (const auto& token : impl->addedTokens.all())
        impl->idLimit = std::max(impl->idLimit, static_cast<std::size_t>(token.id) + 1);

    const Json& postProcessor = member(tokenizer, "post_processor");
    if (isTemplateProcessing(postProcessor)) {
        const SequenceTemplate sequence = part("post_processor", [&] { return templateFromPostProcessor(postProcessor); });
        part("post_processor", [&] {
            impl->prefix = impl->idsOf(sequence.before);
            impl->suffix = impl->idsOf(sequence.after);
        });
    } else {
        const SequenceTemplate sequence = templateFromConfig(config);
        atPath(kConfigFile, "", [&] {
            impl->prefix = impl->idsOf(sequence.before);
            impl->suffix = impl->idsOf(sequence.after);
        });
    }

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
