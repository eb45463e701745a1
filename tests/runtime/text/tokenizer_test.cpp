/*
 * Exercises loading, encoding and decoding, mainly on a hand-made vocabulary small enough for the
 * expected ids to be worked out on paper. Several tests take its JSON, change one part and load
 * the result, then compare ids and text or look for an error message that names the fault. Faults
 * in the JSON must surface while loading, whereas a split pattern that is valid but too costly
 * fails only when text is encoded. The streaming decoder and the NFC step are also tested on their
 * own, and two tests read real tokenizer data from disk.
 */
#include "runtime/text/text_errors.h"
#include "runtime/text/tokenizer/byte_level.h"
#include "runtime/text/tokenizer/nfc.h"
#include "runtime/text/tokenizer/streaming_decoder.h"
#include "runtime/text/tokenizer/tokenizer.h"
#include "runtime/text/utf8_text.h"
#include "test_data.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

using namespace qm::runtime;
using Json = nlohmann::ordered_json;

namespace {

// A small byte-level tokenizer: the 256 byte tokens (ids 0-255), then "ab" (256), "abc" (257),
// "Ġab" (258); merges "a b", "ab c", "Ġ ab"; added tokens <|end|> (special) and <tool> (not).
Json smallTokenizer(bool mergesAsPairs)
{
    Json vocab = Json::object();
    // Keys are the printable byte-level spellings, so the space byte is stored as "Ġ", and each id
    // equals its byte value. That is why the tests can write 'x' as an expected id and push raw
    // bytes such as 0xE2 as tokens.
    for (int b = 0; b < 256; ++b)
        vocab[byte_level::encode(std::string(1, static_cast<char>(b)))] = b;
    vocab["ab"] = 256;
    vocab["abc"] = 257;
    vocab["Ġab"] = 258;
    // Both forms list the same three merges in the same order. Order matters because a merge's
    // position is its priority, and "ab c" and "Ġ ab" can apply only after "a b" has produced
    // "ab".
    const Json merges = mergesAsPairs ? Json::parse(R"([["a", "b"], ["ab", "c"], ["Ġ", "ab"]])")
                                      : Json::parse(R"(["a b", "ab c", "Ġ ab"])");
    return Json{
        {"added_tokens", Json::parse(R"([
            {"id": 300, "content": "<|end|>", "special": true},
            {"id": 301, "content": "<tool>", "special": false, "lstrip": true, "rstrip": true}])")},
        {"normalizer", {{"type", "NFC"}}},
        {"pre_tokenizer", Json::parse(R"({"type": "Sequence", "pretokenizers": [
            {"type": "Split", "pattern": {"Regex": " ?\\p{L}+|\\s+|[^\\s\\p{L}]+"}, "behavior": "Isolated", "invert": false},
            {"type": "ByteLevel", "add_prefix_space": false, "use_regex": false}]})")},
        {"post_processor", Json::parse(R"({"type": "TemplateProcessing", "single": [
            {"SpecialToken": {"id": "<|end|>", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}}]})")},
        {"decoder", {{"type", "ByteLevel"}}},
        {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", merges}}},
    };
}

// The three texts are the tokenizer itself, a config naming the eos and bos tokens, and a
// generation config with the list of stopping ids. Id 7 appears only in the last one, which lets a
// test tell the two sources of eos apart.
Tokenizer small(bool mergesAsPairs = false)
{
    return Tokenizer::fromJson(smallTokenizer(mergesAsPairs).dump(),
                               R"({"eos_token": {"content": "<|end|>"}, "bos_token": null})",
                               R"({"eos_token_id": [300, 7]})");
}

// Gives the comparison macros a real vector: a bare brace list has no type to deduce, and its
// commas would be split into separate macro arguments without the parentheses of this call.
std::vector<TokenId> ids(std::initializer_list<TokenId> list)
{
    return list;
}

} // namespace

TEST(Tokenizer, MergesWrittenAsStringsOrPairsGiveTheSameIds)
{
    for (const bool pairs : {false, true}) {
        const Tokenizer tokenizer = small(pairs);
        // The split gives "abc", " ab" and " abx". The first merges a+b, then ab+c, into 257; the
        // second merges a+b, then Ġ+ab, into 258; the third does the same and keeps x as a byte
        // token, since no merge takes it in.
        EXPECT_EQ(tokenizer.encode("abc ab abx"), ids({257, 258, 258, 'x'})) << pairs;
    }
}

TEST(Tokenizer, BpeOptionsAsOtherPublishersWriteThem)
{
    // "xyz" is in the vocabulary but no merge builds it.
    const auto withOptions = [](const Json& options) {
        // Starts from a fresh copy for each set of options, so one case cannot leak into the next.
        // Options given here are added to the model object or replace what it holds.
        Json json = smallTokenizer(false);
        json["model"]["vocab"]["xyz"] = 259;
        for (const auto& [key, value] : options.items())
            json["model"][key] = value;
        return Tokenizer::fromJson(json.dump());
    };
    struct Case {
        const char* options;
        std::vector<TokenId> expected; // of "abc,xyz"
    };
    // "abc,xyz" is split into "abc", "," and "xyz". With merges in force "xyz" stays three byte
    // tokens although the vocabulary lists it; with ignore_merges a piece found whole in the
    // vocabulary is taken as it is, giving 259. Null, false, empty and zero values must behave
    // just like an absent option.
    const Case cases[] = {
        {R"({})", {257, ',', 'x', 'y', 'z'}},
        {R"({"continuing_subword_prefix": null, "end_of_word_suffix": null, "dropout": null, "unk_token": null,
             "fuse_unk": false, "byte_fallback": false, "ignore_merges": false})", {257, ',', 'x', 'y', 'z'}},
        {R"({"continuing_subword_prefix": "", "end_of_word_suffix": "", "dropout": 0.0})", {257, ',', 'x', 'y', 'z'}},
        {R"({"ignore_merges": true})", {257, ',', 259}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(withOptions(Json::parse(c.options)).encode("abc,xyz"), c.expected) << c.options;

    // Options we do not implement fail, naming the option.
    const std::pair<const char*, const char*> unsupported[] = {
        {R"({"continuing_subword_prefix": "##"})", "continuing_subword_prefix"},
        {R"({"end_of_word_suffix": "</w>"})", "end_of_word_suffix"},
        {R"({"dropout": 0.1})", "dropout"},
        {R"({"byte_fallback": true})", "byte_fallback"},
        {R"({"ignore_merges": "yes"})", "ignore_merges"},
        {R"({"merge_cache_size": 10})", "merge_cache_size"},
    };
    for (const auto& [options, named] : unsupported) {
        try {
            // Loading alone must throw, before any text is encoded. The last two cases cover a
            // known option with a value of the wrong type and an option the loader does not know,
            // which must be refused and not silently ignored.
            withOptions(Json::parse(options));
            ADD_FAILURE() << "loaded with " << options;
        } catch (const TokenizerError& e) {
            EXPECT_NE(std::string(e.what()).find(named), std::string::npos) << e.what();
        }
    }
}

TEST(Tokenizer, AddedTokensAreMatchedBeforeTheSplit)
{
    const Tokenizer tokenizer = small();
    EXPECT_EQ(tokenizer.encode("ab<|end|>abc"), ids({256, 300, 257}));
    // <tool> absorbs the whitespace around it.
    EXPECT_EQ(tokenizer.encode("ab  <tool>\n abc"), ids({256, 301, 257}));
    // An unfinished added token is ordinary text: it splits into "<|" and "end", and as no merge
    // covers those letters each byte becomes its own id.
    EXPECT_EQ(tokenizer.encode("<|end"), ids({'<', '|', 'e', 'n', 'd'}));
}

// Added tokens that share their first bytes: the longest one that fits wins, a shorter one or
// plain text where the longer ones do not fit.
TEST(Tokenizer, AddedTokensSharingAPrefixTakeTheLongestThatFits)
{
    Json json = smallTokenizer(false);
    for (const auto& [id, content, singleWord] : {std::tuple{310, "<a", false}, std::tuple{311, "<ab>", false},
                                                  std::tuple{312, "<abc>", true}, std::tuple{313, "<abd>", false},
                                                  std::tuple{314, "<ab", false}, std::tuple{315, "<~>", false},
                                                  std::tuple{316, "<\u00e9>", false}})
        json["added_tokens"].push_back({{"id", id}, {"content", content}, {"special", true}, {"single_word", singleWord}});
    // The extra tokens overlap on purpose: "<a" and "<ab" are prefixes of the longer ones, and 312
    // is the only one that must stand as a word of its own.
    const Tokenizer tokenizer = Tokenizer::fromJson(json.dump());
    // In "<abe>" the tokens "<ab>", "<abc>" and "<abd>" all fail at the e, so "<ab" (314) wins
    // over the shorter "<a" (310), and "e>" goes on as plain text. In "x<abc>" the letter before
    // the tag rules out 312, so matching falls back to 314 and leaves "c>" behind.
    const struct {
        const char* text;
        std::vector<TokenId> expected;
    } cases[] = {
        {"<ab>", {311}},
        {"<abd><ab><a", {313, 311, 310}},
        {"<abc> <abc>", {312, ' ', 312}},           // a single word between word boundaries
        {"x<abc>", {'x', 314, 'c', '>'}},           // not a single word: the longest other prefix
        {"<abe>", {314, 'e', '>'}},
        {"<", {'<'}},
        {"<~><\u00e9><~>", {315, 316, 315}}, // bytes above 0x7f order after ASCII ones
        {"<|end|><ab>", {300, 311}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<TokenId> got = tokenizer.encode(c.text);
        EXPECT_EQ(got, c.expected);
    }
}

TEST(Tokenizer, SpecialTokensOnEncodeAndDecode)
{
    const Tokenizer tokenizer = small();
    // The second argument applies the post-processor template, which places <|end|> ahead of the
    // text.
    EXPECT_EQ(tokenizer.encode("ab", true), ids({300, 256}));
    EXPECT_EQ(tokenizer.decode(ids({300, 256, 301, 257})), "<|end|>ab<tool>abc");
    EXPECT_EQ(tokenizer.decode(ids({300, 256, 301, 257}), true), "ab<tool>abc");
    EXPECT_EQ(tokenizer.decode(ids({256, 99999, -1})), "ab");  // unknown ids are skipped
    EXPECT_EQ(tokenizer.tokenToId("Ġab"), std::optional<TokenId>(258));
    EXPECT_EQ(tokenizer.tokenToId("<tool>"), std::optional<TokenId>(301));
    EXPECT_EQ(tokenizer.tokenToId("nope"), std::nullopt);
    EXPECT_EQ(tokenizer.idToToken(258), std::optional<std::string>("Ġab"));
    EXPECT_EQ(tokenizer.idToToken(1000), std::nullopt);
    EXPECT_TRUE(tokenizer.isSpecial(300));
    // <tool> is an added token but not a special one, so decoding without special tokens still
    // prints it.
    EXPECT_FALSE(tokenizer.isSpecial(301));
    EXPECT_EQ(tokenizer.specialTokens().eos, std::optional<std::string>("<|end|>"));
    EXPECT_EQ(tokenizer.specialTokens().eosId, std::optional<TokenId>(300));
    EXPECT_EQ(tokenizer.specialTokens().bos, std::nullopt);
    // The list comes from the generation config and keeps its order, id 7 included, while the
    // eosId checked above is the single id of the token named in the other config.
    EXPECT_EQ(tokenizer.eosTokenIds(), ids({300, 7}));
    // One past the largest id, not the number of tokens: the largest is 301, and nothing uses 259
    // to 299.
    EXPECT_EQ(tokenizer.idLimit(), 302u);
}

// Ids may leave gaps up to the largest allowed id; spellings are kept per entry, not per id.
TEST(Tokenizer, AVocabularyWithAFarIdEncodesAndDecodes)
{
    Json json = smallTokenizer(false);
    // Moves "ab" from 256 to 16777216 and leaves 256 without a token, which is why idToToken(256)
    // is empty below. Merges name their parts by spelling, so "abc" is still built through "ab"
    // and ends at 257.
    json["model"]["vocab"]["ab"] = 1 << 24;
    const Tokenizer tokenizer = Tokenizer::fromJson(json.dump());
    EXPECT_EQ(tokenizer.encode("ab"), ids({1 << 24}));
    EXPECT_EQ(tokenizer.encode("abc ab"), ids({257, 258}));
    EXPECT_EQ(tokenizer.decode(ids({1 << 24, 258, 'x'})), "ab abx");
    EXPECT_EQ(tokenizer.idToToken(1 << 24), std::optional<std::string>("ab"));
    EXPECT_EQ(tokenizer.idToToken(256), std::nullopt);
    EXPECT_EQ(tokenizer.idLimit(), std::size_t(1 << 24) + 1);
}

// A split pattern that backtracks without end stops at the matcher's limit with a clear error.
TEST(Tokenizer, ASplitPatternThatBacktracksWithoutEndFails)
{
    Json json = smallTokenizer(false);
    // The text has no c, so the first branch can only fail, but not before trying the many ways to
    // share 200 letters among three repeated groups. The limit is reached before the simple
    // branches after it get a turn.
    json["pre_tokenizer"]["pretokenizers"][0]["pattern"]["Regex"] = "(a|aa)*(a|aa)*(a|aa)*c|\\s+|\\S";
    // Loading stays outside the try block because the pattern itself is well formed; only matching
    // it against the text may fail.
    const Tokenizer tokenizer = Tokenizer::fromJson(json.dump());
    try {
        tokenizer.encode(std::string(200, 'a'));
        ADD_FAILURE() << "encoded";
    } catch (const TokenizerError& e) {
        EXPECT_STREQ(e.what(), "the pre-tokenizer pattern gave up on this text: match limit exceeded");
    }
}

TEST(Tokenizer, NormalizesToNfcAndReadsInvalidUtf8AsReplacement)
{
    const Tokenizer tokenizer = small();
    // An e followed by the combining acute accent U+0301 comes back as the single character
    // U+00E9.
    EXPECT_EQ(tokenizer.decode(tokenizer.encode("e\xCC\x81")), "\xC3\xA9");
    // The stray byte 0xFF and the cut-off sequence E2 82 each become one U+FFFD, so the two
    // leftover bytes do not give two marks. The literals are split before b because b is a hex
    // digit and would otherwise be read as part of the escape.
    EXPECT_EQ(tokenizer.decode(tokenizer.encode("a\xFF" "b\xE2\x82")), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

TEST(Tokenizer, QwenSpecialTokensFromTheConfig)
{
    const Tokenizer tokenizer = Tokenizer::fromFolder(qm::test::dataPath("tokenizer/qwen3"));
    EXPECT_EQ(tokenizer.specialTokens().eos, std::optional<std::string>("<|im_end|>"));
    EXPECT_EQ(tokenizer.specialTokens().pad, std::optional<std::string>("<|endoftext|>"));
    EXPECT_EQ(tokenizer.specialTokens().bos, std::nullopt);
    EXPECT_EQ(tokenizer.eosTokenIds(), ids({151645}));
    // For this folder the second argument makes no difference, so the text gains no extra token in
    // front or behind.
    EXPECT_EQ(tokenizer.encode("<|im_start|>user", true), tokenizer.encode("<|im_start|>user", false));
}

TEST(Tokenizer, BadFoldersAndFilesGiveClearErrors)
{
    EXPECT_THROW(Tokenizer::fromFolder("/nonexistent/model"), TokenizerError);
    EXPECT_THROW(Tokenizer::fromJson("{not json"), TokenizerError);
    // Valid JSON, but a list where an object is needed.
    EXPECT_THROW(Tokenizer::fromJson("[]"), TokenizerError);

    Json unsupported = smallTokenizer(false);
    // A normalizer that is not supported has to stop the load; skipping it would quietly produce
    // different ids.
    unsupported["normalizer"] = {{"type", "Lowercase"}};
    EXPECT_THROW(Tokenizer::fromJson(unsupported.dump()), TokenizerError);
    Json badMerge = smallTokenizer(false);
    // A merge needs two parts, and "x" has no space to divide it.
    badMerge["model"]["merges"] = Json::array({"x"});
    EXPECT_THROW(Tokenizer::fromJson(badMerge.dump()), TokenizerError);
    Json badRegex = smallTokenizer(false);
    // The pattern is compiled while loading, so a syntax error shows up here and not at the first
    // encode.
    badRegex["pre_tokenizer"]["pretokenizers"][0]["pattern"]["Regex"] = "(unclosed";
    EXPECT_THROW(Tokenizer::fromJson(badRegex.dump()), TokenizerError);

    // The process id keeps test processes running at the same time out of each other's folder.
    const auto folder = std::filesystem::temp_directory_path() / ("qm-tokenizer-" + std::to_string(::getpid()));
    // Creates a directory named tokenizer.json, so the path exists but cannot be read as a file.
    // That must be reported as ModelFileError, unlike the missing folder above.
    std::filesystem::create_directories(folder / "tokenizer.json");
    EXPECT_THROW(Tokenizer::fromFolder(folder), ModelFileError);
    std::filesystem::remove_all(folder);
}

TEST(StreamingDecoder, HoldsBackSplitCharactersAndReplacesInvalidBytes)
{
    const Tokenizer tokenizer = small();
    const std::string euro = "\xE2\x82\xAC";
    // Ids below 256 are single bytes here, so each push feeds exactly one byte. The euro sign
    // needs three, and nothing comes out until the third arrives.
    StreamingDecoder decoder(tokenizer);
    EXPECT_EQ(decoder.push(0xE2), "");
    EXPECT_EQ(decoder.push(0x82), "");
    EXPECT_EQ(decoder.push(0xAC), euro);
    EXPECT_EQ(decoder.push(0xFF), "\xEF\xBF\xBD");  // can never start a character
    // 0xF0 opens a four-byte character, so the decoder has to wait. The x that follows cannot
    // continue it, which settles the matter: one replacement mark, then the x itself.
    EXPECT_EQ(decoder.push(0xF0), "");
    EXPECT_EQ(decoder.push('x'), "\xEF\xBF\xBDx");  // a broken sequence is replaced once complete
    EXPECT_EQ(decoder.push(0xE2), "");
    EXPECT_EQ(decoder.flush(), "\xEF\xBF\xBD");
    // The first flush also empties the held bytes, so a second one has nothing to give.
    EXPECT_EQ(decoder.flush(), "");

    // With special tokens skipped, id 300 yields an empty piece and leaves the next token
    // unaffected.
    StreamingDecoder skipping(tokenizer, true);
    EXPECT_EQ(skipping.push(300), "");
    EXPECT_EQ(skipping.push(256), "ab");
}

TEST(Nfc, ComposesReordersAndLeavesStableTextAlone)
{
    EXPECT_EQ(toNfc("plain ascii"), "plain ascii");
    EXPECT_EQ(toNfc("A\xCC\x8A"), "\xC3\x85");                        // A + ring above
    // One code point can still change: U+212B always normalizes to U+00C5, so text without
    // combining marks is not automatically stable.
    EXPECT_EQ(toNfc("\xE2\x84\xAB"), "\xC3\x85");                     // angstrom sign
    // The input has the circumflex before the dot below. Canonical order puts the dot first, and
    // only then do the three code points compose to U+1EAD.
    EXPECT_EQ(toNfc("a\xCC\x82\xCC\xA3"), "\xE1\xBA\xAD");            // marks reordered, then composed
    // The jamo U+1100, U+1161 and U+11A8 compose by arithmetic to U+AC01, the first syllable block
    // plus one for the final consonant.
    EXPECT_EQ(toNfc("\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8"), "\xEA\xB0\x81");  // Hangul jamo
    EXPECT_EQ(toNfc("\xE6\x97\xA5\xE6\x9C\xAC"), "\xE6\x97\xA5\xE6\x9C\xAC");
}

TEST(Tokenizer, VocabularyAndMergesReadFromTheTextAsADocumentReadsThem)
{
    // Spellings with escapes: a dump with ensure_ascii writes every non-ASCII character as a \u
    // escape (emoji as surrogate pairs), the plain one as UTF-8.
    Json json = Json::parse(std::ifstream(qm::test::dataPath("tokenizer/gemma4-form") / "tokenizer.json"));
    // The first id above all existing ones, so the two entries added below cannot collide with a
    // token already there.
    const auto next = static_cast<TokenId>(Tokenizer::fromJson(json.dump()).idLimit());
    json["model"]["vocab"]["\"\\/😀"] = next;
    json["model"]["vocab"]["é"] = next + 1;
    json["notes"] = {{"model", {{"vocab", Json::object()}}}};  // a nested "model" is not the model
    const std::string plain = json.dump();
    const std::string escaped = json.dump(-1, ' ', true);
    // If the dumps were equal, the escaped spelling would go untested. The third form in the loop
    // is indented, which covers whitespace between the JSON elements.
    ASSERT_NE(plain, escaped);
    for (const std::string& text : {plain, escaped, json.dump(2)}) {
        const Tokenizer tokenizer = Tokenizer::fromJson(text);
        EXPECT_EQ(tokenizer.tokenToId("\"\\/😀"), next);
        EXPECT_EQ(tokenizer.encode("é"), ids({next + 1}));
        EXPECT_EQ(tokenizer.decode(ids({next})), "\"\\/😀");
    }
}

TEST(Tokenizer, DamagedVocabularyOrMergesFailNamingTheFault)
{
    const std::string good = smallTokenizer(false).dump();
    Json objectMerges = smallTokenizer(false);
    objectMerges["model"]["merges"] = Json::object({{"a", "b"}});
    // Edits the dumped text because faults such as a repeated key, a leading zero or a bad escape
    // cannot be held in a Json value. It relies on the compact dump, which writes "abc":257
    // without a space, and changes only the first match.
    const auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        const auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
    };
    // Each entry pairs a damaged text with a fragment its error must contain. In the repeated-key
    // case "ab" is already listed as 256, so the added 259 must be refused and not replace it. An
    // index such as merges[1] counts from zero and points at "ab c", the second merge.
    const std::pair<std::string, const char*> cases[] = {
        {replaced("\"abc\":257", "\"abc\":257.5"), "tokenizer.json: model.vocab.\"abc\": expected an integer id"},
        {replaced("\"abc\":257", "\"abc\":-3"), "tokenizer.json: model.vocab.\"abc\": expected an integer id"},
        {replaced("\"abc\":257", "\"abc\":0257"), "leading zero"},
        {replaced("\"abc\":257", "\"abc\":257,\"ab\":259"), "model.vocab.\"ab\": the vocabulary lists this token twice"},
        {replaced("\"abc\":257", "\"a\xff\":257"), "not UTF-8"},
        {replaced("\"abc\":257", "\"\\ud800x\":257"), "lone high surrogate"},
        {replaced("\"abc\":257", "\"\\q\":257"), "bad escape"},
        {replaced("\"abc\":257", "\"ab\nc\":257"), "control character"},
        {replaced("\"abc\":257", "\"abc\" 257"), "expected ':'"},
        {objectMerges.dump(), "merges are not a list"},
        {replaced("\"ab c\"", "[\"ab\", 3]"), "model.merges[1]: expected \"left right\" (one space) or a pair of strings"},
        {replaced("\"ab c\"", "\"ab  c\""), "model.merges[1]: expected \"left right\""},
        {replaced("\"ab c\"", "\"ab q\""), "model.merges[1]: a merge of tokens outside the vocabulary: \"ab\" \"q\""},
        {good.substr(0, good.size() / 2), "not valid JSON"},
        {good + "x", "not valid JSON"},
    };
    for (const auto& [text, named] : cases) {
        try {
            Tokenizer::fromJson(text);
            ADD_FAILURE() << "loaded, expected an error naming " << named;
        } catch (const TokenizerError& e) {
            EXPECT_NE(std::string(e.what()).find(named), std::string::npos) << named << ": " << e.what();
        }
    }
}
