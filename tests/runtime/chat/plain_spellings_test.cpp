// Which added tokens texts keep as plain text, and in which texts.
#include "runtime/chat/plain_spellings.h"

#include <gtest/gtest.h>

#include <optional>

namespace qm::chat {
namespace {

std::optional<SpellingKind> kindOf(const std::vector<TokenSpelling>& spellings, const std::string& text)
{
    for (const TokenSpelling& spelling : spellings)
        if (spelling.text == text)
            return spelling.kind;
    return std::nullopt;
}

TEST(PlainSpellings, WhichAddedTokensStayText)
{
    const std::vector<AddedSpelling> added = {
        {"<|im_end|>", true},     {"<|endoftext|>", true},  {"<start_of_turn>", true}, {"<|turn>", true},
        {"<tool_call>", false},   {"</think>", false},      {"<tool_response>", false}, {"<|fim_prefix|>", false},
        {"<|file_sep|>", false},  {"<|tool_call>", true},   {"<|\"|>", true},           {"<|channel>", true},
        {"<table>", false},       {"</td>", false},         {"<unused7>", false},       {"\n\n", false},
        {"\xE2\x96\x81\xE2\x96\x81", false}, {"<|image_pad|>", true}};
    const auto spellings = tokenSpellingsFor({"<|image_pad|>"}, added);
    const struct {
        const char* text;
        std::optional<SpellingKind> kind;
    } cases[] = {
        // Turn markers and end of text: text everywhere.
        {"<|im_end|>", SpellingKind::special},
        {"<|endoftext|>", SpellingKind::special},
        {"<start_of_turn>", SpellingKind::special},
        {"<|turn>", SpellingKind::special},
        // Call, thought and result markup, special or not: text where people and files wrote it.
        {"<tool_call>", SpellingKind::markup},
        {"</think>", SpellingKind::markup},
        {"<tool_response>", SpellingKind::markup},
        {"<|fim_prefix|>", SpellingKind::markup},
        {"<|file_sep|>", SpellingKind::markup},
        {"<|tool_call>", SpellingKind::markup},
        {"<|\"|>", SpellingKind::markup},
        {"<|channel>", SpellingKind::markup},
        // Image tokens, once, as images.
        {"<|image_pad|>", SpellingKind::image},
        // Ordinary text of the vocabulary keeps its tokens: HTML tags, newline and space runs.
        {"<table>", std::nullopt},
        {"</td>", std::nullopt},
        {"<unused7>", std::nullopt},
        {"\n\n", std::nullopt},
        {"\xE2\x96\x81\xE2\x96\x81", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kindOf(spellings, c.text), c.kind) << c.text;
    EXPECT_EQ(std::count_if(spellings.begin(), spellings.end(),
                            [](const TokenSpelling& s) { return s.text == "<|image_pad|>"; }),
              2); // listed twice; the first, as an image, wins in PlainSpellings
}

TEST(PlainSpellings, HidesOnlyTheKindsATextKeeps)
{
    const std::vector<std::string_view> texts = {"a <|im_end|> <tool_call> <|image_pad|>"};
    const PlainSpellings plain({{"<|image_pad|>", SpellingKind::image},
                                {"<|im_end|>", SpellingKind::special},
                                {"<tool_call>", SpellingKind::markup},
                                {"<|image_pad|>", SpellingKind::special}},
                               texts);
    const std::string text(texts[0]);
    const std::string image = plain.hide(text, SpellingKind::image);
    const std::string special = plain.hide(text, SpellingKind::special);
    const std::string markup = plain.hide(text, SpellingKind::markup);
    EXPECT_EQ(image.find("<|image_pad|>"), std::string::npos);
    EXPECT_NE(image.find("<|im_end|>"), std::string::npos);
    EXPECT_EQ(special.find("<|im_end|>"), std::string::npos);
    EXPECT_NE(special.find("<tool_call>"), std::string::npos);
    EXPECT_EQ(markup.find("<tool_call>"), std::string::npos);
    EXPECT_EQ(markup.find("<|"), std::string::npos);
}

} // namespace
} // namespace qm::chat
