#include "runtime/text/text_errors.h"
#include "runtime/text/tokenizer/normalizer.h"
#include "runtime/text/tokenizer/pre_tokenizer.h"
#include "runtime/text/tokenizer/streaming_decoder.h"
#include "runtime/text/tokenizer/tokenizer.h"
#include "test_data.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

using namespace qm::runtime;

namespace {

// A tokenizer of the Gemma 4 form written by scripts/reference/make_gemma_tokenizer_golden.mjs.
const Tokenizer& gemma4Form()
{
    static const Tokenizer tokenizer = Tokenizer::fromFolder(qm::test::dataPath("tokenizer/gemma4-form"));
    return tokenizer;
}

// The real Gemma 3 tokenizer, unpacked by the build.
const Tokenizer& gemma3()
{
    static const Tokenizer tokenizer = Tokenizer::fromFolder(QM_GEMMA3_TOKENIZER_DIR);
    return tokenizer;
}

struct GoldenCase {
    std::string name;
    std::string input;  // raw bytes, possibly invalid UTF-8
    std::vector<TokenId> ids;
    std::vector<TokenId> idsWithSpecial;
    std::string decoded;
    std::string decodedSkipSpecial;
};

std::vector<GoldenCase> goldenCases(const std::string& tokenizer)
{
    static const auto golden = qm::test::readDataJson("tokenizer/gemma_golden.json");
    const auto& inputs = golden["inputs"];
    const auto& outputs = golden["tokenizers"][tokenizer];
    std::vector<GoldenCase> cases;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const auto& in = inputs[i];
        const auto& out = outputs[i];
        GoldenCase c;
        c.name = in["name"].get<std::string>();
        c.input = in.contains("text") ? in["text"].get<std::string>() : qm::test::fromHex(in["bytes_hex"].get<std::string>());
        c.ids = out["ids"].get<std::vector<TokenId>>();
        c.idsWithSpecial = out["ids_with_special"].get<std::vector<TokenId>>();
        c.decoded = out["decoded"].get<std::string>();
        c.decodedSkipSpecial = out["decoded_skip_special"].get<std::string>();
        cases.push_back(std::move(c));
    }
    return cases;
}

class GemmaGolden : public testing::TestWithParam<std::string> {
protected:
    const Tokenizer& tokenizer() const { return GetParam() == "gemma3" ? gemma3() : gemma4Form(); }
};

std::string streamed(const Tokenizer& tokenizer, const std::vector<TokenId>& ids, std::vector<std::string>* pieces = nullptr)
{
    StreamingDecoder stream(tokenizer);
    std::string text;
    for (const TokenId id : ids) {
        const std::string piece = stream.push(id);
        if (pieces)
            pieces->push_back(piece);
        text += piece;
    }
    return text + stream.flush();
}

} // namespace

TEST_P(GemmaGolden, EncodeMatchesReferenceIds)
{
    const auto cases = goldenCases(GetParam());
    ASSERT_GT(cases.size(), 50u);
    for (const auto& c : cases) {
        EXPECT_EQ(tokenizer().encode(c.input), c.ids) << c.name;
        EXPECT_EQ(tokenizer().encode(c.input, true), c.idsWithSpecial) << c.name;
    }
}

TEST_P(GemmaGolden, DecodeAndStreamMatchReference)
{
    for (const auto& c : goldenCases(GetParam())) {
        EXPECT_EQ(tokenizer().decode(c.ids), c.decoded) << c.name;
        EXPECT_EQ(tokenizer().decode(c.ids, true), c.decodedSkipSpecial) << c.name;
        EXPECT_EQ(streamed(tokenizer(), c.ids), c.decoded) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Tokenizers, GemmaGolden, testing::Values("gemma4-form", "gemma3"),
                         [](const auto& info) { return info.param == "gemma3" ? std::string("Gemma3") : std::string("Gemma4Form"); });

TEST(GemmaTokenizer, ByteFallbackTokensStreamAsOneCharacter)
{
    // The Gemma 4 form has no piece for "€" or the emoji: their bytes are <0xNN> tokens.
    const Tokenizer& tokenizer = gemma4Form();
    const auto euro = tokenizer.encode("€");
    ASSERT_EQ(euro.size(), 3u);
    EXPECT_EQ(tokenizer.idToToken(euro[0]), "<0xE2>");
    EXPECT_EQ(tokenizer.idToToken(euro[2]), "<0xAC>");

    std::vector<std::string> pieces;
    EXPECT_EQ(streamed(tokenizer, tokenizer.encode("a€🧠b"), &pieces), "a€🧠b");
    for (const auto& piece : pieces)
        EXPECT_TRUE(piece.empty() || piece == "a" || piece == "€" || piece == "🧠" || piece == "b") << piece;

    // A byte run that never completes a character ends as U+FFFD.
    StreamingDecoder stream(tokenizer);
    EXPECT_EQ(stream.push(euro[0]), "");
    EXPECT_EQ(stream.push(euro[1]), "");
    EXPECT_EQ(stream.flush(), "\xEF\xBF\xBD");
    EXPECT_EQ(tokenizer.decode(std::vector<TokenId>{euro[0], euro[1], *tokenizer.tokenToId("a")}), "\xEF\xBF\xBD" "a");
}

TEST(GemmaTokenizer, ChatTemplateTokensAreSpecialAndBosComesFromThePostProcessor)
{
    const Tokenizer& tokenizer = gemma4Form();
    const std::vector<std::pair<std::string, TokenId>> specials = {
        {"<bos>", 2}, {"<eos>", 1}, {"<|tool_call>", 48}, {"<tool_call|>", 49}, {"<|\"|>", 52},
        {"<|channel>", 100}, {"<channel|>", 101}, {"<|turn>", 105}, {"<turn|>", 106}};
    for (const auto& [text, id] : specials) {
        EXPECT_EQ(tokenizer.tokenToId(text), id) << text;
        EXPECT_TRUE(tokenizer.isSpecial(id)) << text;
    }
    EXPECT_FALSE(tokenizer.isSpecial(*tokenizer.tokenToId("\n")));
    EXPECT_EQ(tokenizer.specialTokens().bosId, 2);
    EXPECT_EQ(tokenizer.encode("", true), std::vector<TokenId>{2});
    // Spaces read as "▁" pieces and come back as spaces.
    EXPECT_EQ(tokenizer.idToToken(tokenizer.encode(" ")[0]), "▁");
    EXPECT_EQ(tokenizer.decode(tokenizer.encode(" a  b ")), " a  b ");
}

TEST(GemmaTokenizer, AddedTokensMarkedNormalizedMatchTheNormalizedText)
{
    // "a▁b" as an added token: with "normalized" it stands for "a b" as written; without, only
    // for a literal "a▁b".
    auto json = nlohmann::json::parse(qm::test::readDataFile("tokenizer/gemma4-form/tokenizer.json"));
    const TokenId id = static_cast<TokenId>(json["model"]["vocab"].size()) + 10;
    json["added_tokens"].push_back({{"id", id}, {"content", "a▁b"}, {"special", false}, {"normalized", true}});
    const Tokenizer normalized = Tokenizer::fromJson(json.dump());
    json["added_tokens"].back()["normalized"] = false;
    const Tokenizer raw = Tokenizer::fromJson(json.dump());

    const auto x = *gemma4Form().tokenToId("x");
    EXPECT_EQ(normalized.encode("xa b"), (std::vector<TokenId>{x, id}));
    EXPECT_EQ(normalized.decode(normalized.encode("xa b")), "xa b");
    EXPECT_EQ(raw.encode("xa b"), gemma4Form().encode("xa b"));
    EXPECT_EQ(raw.encode("xa▁b"), (std::vector<TokenId>{x, id}));
    // Tokens matched in the raw text still come first.
    EXPECT_EQ(normalized.encode("a<turn|> b"), gemma4Form().encode("a<turn|> b"));
}

TEST(GemmaTokenizer, UnsupportedPartsFailToLoadNamingThem)
{
    const auto base = nlohmann::json::parse(qm::test::readDataFile("tokenizer/gemma4-form/tokenizer.json"));
    struct Case {
        const char* what;
        std::function<void(nlohmann::json&)> change;
        const char* named;
    };
    const std::vector<Case> cases = {
        {"Strip decoder", [](auto& t) { t["decoder"]["decoders"].push_back({{"type", "Strip"}, {"content", " "}, {"start", 1}, {"stop", 0}}); }, "Strip"},
        {"ByteLevel decoder", [](auto& t) { t["decoder"] = {{"type", "ByteLevel"}}; }, "ByteLevel"},
        {"no decoder", [](auto& t) { t["decoder"] = nullptr; }, "without a decoder"},
        {"regex Replace normalizer", [](auto& t) { t["normalizer"]["pattern"] = {{"Regex", " +"}}; }, "Regex"},
        {"NFKC normalizer", [](auto& t) { t["normalizer"] = {{"type", "NFKC"}}; }, "NFKC"},
        {"Metaspace pre-tokenizer", [](auto& t) { t["pre_tokenizer"] = {{"type", "Metaspace"}, {"replacement", "▁"}}; }, "Metaspace"},
        {"contiguous split", [](auto& t) { t["pre_tokenizer"]["behavior"] = "Contiguous"; }, "Contiguous"},
        {"dropout", [](auto& t) { t["model"]["dropout"] = 0.1; }, "dropout"},
        {"unigram model", [](auto& t) { t["model"]["type"] = "Unigram"; }, "Unigram"},
    };
    for (const auto& c : cases) {
        auto json = base;
        c.change(json);
        try {
            Tokenizer::fromJson(json.dump());
            ADD_FAILURE() << c.what << " loaded";
        } catch (const TokenizerError& e) {
            EXPECT_THAT(e.what(), testing::HasSubstr(c.named)) << c.what;
        }
    }
}

TEST(GemmaTokenizer, SplitMergedWithPreviousJoinsEachDelimiterToTheTextBeforeIt)
{
    const auto split = [](const char* pattern, std::string_view text) {
        const auto pre = PreTokenizer::fromJson(
            {{"type", "Split"}, {"pattern", {{"String", pattern}}}, {"behavior", "MergedWithPrevious"}, {"invert", false}});
        std::vector<std::string_view> words;
        pre.split(text, words);
        return std::vector<std::string>(words.begin(), words.end());
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(split("-", "the-final--countdown"), (V{"the-", "final-", "-", "countdown"}));
    EXPECT_EQ(split("-", "-lead"), (V{"-", "lead"}));
    EXPECT_EQ(split(" ", "no delimiters"), (V{"no ", "delimiters"}));
    EXPECT_EQ(split("|", "plain"), (V{"plain"}));
}

TEST(GemmaTokenizer, NormalizerStepsApplyInOrder)
{
    const auto sequence = Normalizer::fromJson(
        {{"type", "Sequence"},
         {"normalizers",
          {{{"type", "Prepend"}, {"prepend", "▁"}},
           {{"type", "Replace"}, {"pattern", {{"String", " "}}}, {"content", "▁"}}}}});
    EXPECT_EQ(sequence.apply("hello world"), "▁hello▁world");
    EXPECT_EQ(sequence.apply(" x"), "▁▁x");
    EXPECT_EQ(sequence.apply(""), "");
    EXPECT_TRUE(Normalizer::fromJson(nullptr).isIdentity());
}

// Steps of a downloaded tokenizer.json that would blow a text up fail instead of exhausting memory.
TEST(GemmaTokenizer, StepsThatBlowATextUpFail)
{
    const auto replace = [](const std::string& pattern, const std::string& content) {
        return nlohmann::json{{"type", "Replace"}, {"pattern", {{"String", pattern}}}, {"content", content}};
    };
    nlohmann::json doubling = {{"type", "Sequence"}, {"normalizers", nlohmann::json::array()}};
    for (int i = 0; i < 40; ++i)
        doubling["normalizers"].push_back(replace(" ", "  "));
    const struct {
        const char* what;
        nlohmann::json normalizer;
        const char* text;
    } normalizers[] = {
        {"a long replacement", replace(" ", std::string(1000, 'x')), "a b"},
        {"replacements doubling spaces again and again", doubling, " "},
        {"a long prefix", {{"type", "Prepend"}, {"prepend", std::string(1000, 'x')}}, "a"},
    };
    for (const auto& c : normalizers) {
        SCOPED_TRACE(c.what);
        const Normalizer normalizer = Normalizer::fromJson(c.normalizer);
        try {
            normalizer.apply(c.text);
            ADD_FAILURE() << "applied";
        } catch (const TokenizerError& e) {
            EXPECT_THAT(e.what(), testing::HasSubstr("make a text more than 8 times longer"));
        }
    }

    auto json = nlohmann::json::parse(qm::test::readDataFile("tokenizer/gemma4-form/tokenizer.json"));
    json["decoder"]["decoders"][0]["content"] = std::string(100000, 'y');
    try {
        Tokenizer::fromJson(json.dump());
        ADD_FAILURE() << "loaded a decoder that makes every \u2581 100,000 bytes long";
    } catch (const TokenizerError& e) {
        EXPECT_THAT(e.what(), testing::HasSubstr("make a text more than 8 times longer"));
    }
}
