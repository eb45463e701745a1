/*
 * Holds the tokenizer in the qwen3 data folder to recorded results. Each test walks the corpus
 * entries, paired with the ids and decoded texts recorded for them, and names the failing entry in
 * its message. Encoding, whole decoding and token-by-token decoding are compared with those
 * records, while the round trip is compared with the cleaned and normalized input. The tests share
 * one tokenizer, loaded on first use.
 */
#include "runtime/text/tokenizer/nfc.h"
#include "runtime/text/tokenizer/streaming_decoder.h"
#include "runtime/text/tokenizer/tokenizer.h"
#include "runtime/text/utf8_text.h"
#include "test_data.h"

#include <gtest/gtest.h>

using namespace qm::runtime;

namespace {

const Tokenizer& qwenTokenizer()
{
    static const Tokenizer tokenizer = Tokenizer::fromFolder(qm::test::dataPath("tokenizer/qwen3"));
    return tokenizer;
}

struct GoldenCase {
    std::string name;
    std::string input;  // raw bytes, possibly invalid UTF-8
    std::vector<TokenId> ids;
    std::string decoded;
    std::string decodedSkipSpecial;
};

std::vector<GoldenCase> goldenCases()
{
    const auto corpus = qm::test::readDataJson("tokenizer/corpus.json");
    const auto golden = qm::test::readDataJson("tokenizer/golden.json");
    std::vector<GoldenCase> cases;
    // Entries are paired by position alone, so golden.json must list its results in the order of
    // corpus.json; the name comes from the corpus side and is not checked against the other.
    for (std::size_t i = 0; i < corpus["cases"].size(); ++i) {
        const auto& in = corpus["cases"][i];
        const auto& out = golden["cases"][i];
        GoldenCase c;
        c.name = in["name"].get<std::string>();
        // A JSON string cannot carry invalid UTF-8, so such inputs are stored as hex.
        c.input = in.contains("text") ? in["text"].get<std::string>() : qm::test::fromHex(in["bytes_hex"].get<std::string>());
        c.ids = out["ids"].get<std::vector<TokenId>>();
        c.decoded = out["decoded"].get<std::string>();
        c.decodedSkipSpecial = out["decoded_skip_special"].get<std::string>();
        cases.push_back(std::move(c));
    }
    return cases;
}

} // namespace

TEST(TokenizerGolden, EncodeMatchesReferenceIdsForWholeCorpus)
{
    const auto cases = goldenCases();
    // Without a minimum size, an emptied corpus would let the loop below pass with nothing
    // compared.
    ASSERT_GT(cases.size(), 40u);
    for (const auto& c : cases)
        EXPECT_EQ(qwenTokenizer().encode(c.input), c.ids) << c.name;
}

TEST(TokenizerGolden, DecodeMatchesReferenceWithAndWithoutSpecialTokens)
{
    for (const auto& c : goldenCases()) {
        EXPECT_EQ(qwenTokenizer().decode(c.ids), c.decoded) << c.name;
        EXPECT_EQ(qwenTokenizer().decode(c.ids, true), c.decodedSkipSpecial) << c.name;
    }
}

TEST(TokenizerGolden, DecodeOfEncodeGivesTheNormalizedText)
{
    for (const auto& c : goldenCases()) {
        const std::string expected = toNfc(utf8::sanitize(c.input));
        EXPECT_EQ(qwenTokenizer().decode(qwenTokenizer().encode(c.input)), expected) << c.name;
        // Input that is already valid and composed must come back byte for byte, so neither
        // cleaning step may touch it.
        if (utf8::isValid(c.input) && toNfc(c.input) == c.input) {
            EXPECT_EQ(expected, c.input) << c.name;
        }
    }
}

TEST(TokenizerGolden, StreamingDecodeNeverYieldsBrokenUtf8)
{
    for (const auto& c : goldenCases()) {
        StreamingDecoder decoder(qwenTokenizer());
        std::string streamed;
        for (const TokenId id : c.ids) {
            const std::string piece = decoder.push(id);
            EXPECT_TRUE(utf8::isValid(piece)) << c.name;
            streamed += piece;
            // Every prefix emitted so far is itself a valid text.
            EXPECT_TRUE(utf8::isValid(streamed)) << c.name;
        }
        // A character still incomplete after the last id comes out only here, so the total matches
        // the whole decode only with this call.
        streamed += decoder.flush();
        EXPECT_EQ(streamed, c.decoded) << c.name;
    }
}
