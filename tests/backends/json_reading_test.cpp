// The shared server-JSON reader: the same values as nlohmann's own reader on valid text, the same
// refusals on invalid text, and its repairs and limits.
#include "backends/json_reading.h"

#include <gtest/gtest.h>

#include <string>

namespace qm::wire {
namespace {

const std::string fffd = "\xEF\xBF\xBD";

TEST(JsonReadingTest, ReadsValidTextAsNlohmannDoes)
{
    const char* const documents[] = {
        "{}", "[]", "  \t\r\n[ 1 , 2 ]  ", "\"plain\"", "true", "false", "null",
        "0", "-0", "7", "-7", "18446744073709551615", "18446744073709551616", "-9223372036854775808",
        "-9223372036854775809", "1.5", "-1.25e-3", "1E+2", "1e-400", "123456789012345678901234567890",
        R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})",
        R"({"k":1,"k":2})", // the last one wins
        R"(["\"\\\/\b\f\n\r\t"])",
        R"(["\u0041\u00e9\u4e16\ud83d\ude00\u0000x"])",
        "[\"Gr\xC3\xBC\xC3\x9F" "e \xE4\xB8\x96 \xF0\x9F\x98\x80\"]",
        "\xEF\xBB\xBF{\"bom\":1}",
        R"({"choices":[{"index":0,"delta":{"content":"if (a < b) { x = \"<tag>\"; }\n"}}]})",
    };
    for (const char* text : documents) {
        const ReadJson expected = ReadJson::parse(text);
        const ReadJson read = parseJson(text);
        EXPECT_EQ(read, expected) << text;
        EXPECT_EQ(read.type(), expected.type()) << text;
    }
}

TEST(JsonReadingTest, RefusesInvalidText)
{
    const char* const documents[] = {
        "", "   ", "{", "[1,]", "{\"a\":1,}", "{\"a\" 1}", "{a:1}", "[1 2]", "01", "-", "1.", ".5", "1e", "+1",
        "tru", "nul", "True", "\"open", "\"bad \\x escape\"", "\"\\u12G4\"", "\"\\u12\"", "[1] x", "{} {}",
        "\"tab\tinside\"", "\"line\nbreak\"", "1e400", "-1e400", "/* comment */ 1", "'single'",
        "\"\xFF\"",               // not UTF-8
        "\"\xC0\xAF\"",           // overlong
        "\"\xE0\x80\xAF\"",       // overlong, three bytes
        "\"\xED\xA0\x80\"",       // an encoded surrogate
        "\"\xF4\x90\x80\x80\"",   // past U+10FFFF
        "\"\xE4\xB8\"",           // cut short before the quote
        "\"\xF0\x9F\x98",         // cut short at the end
    };
    for (const char* text : documents)
        EXPECT_TRUE(parseJson(text).is_discarded()) << text;
}

// Quotes, escapes, control characters and multi-byte characters at every offset around the
// block size the string scan works in.
TEST(JsonReadingTest, StringsReadWholeWhereverTheirSpecialBytesFall)
{
    const std::string specials[] = {"\\\"", "\\\\", "\\n", "\xC3\xA9", "\xF0\x9F\x98\x80", "\\u00e9"};
    for (const std::string& special : specials) {
        for (std::size_t offset = 0; offset < 40; ++offset) {
            const std::string text = "[\"" + std::string(offset, 'a') + special + std::string(offset % 19, 'b') + "\"]";
            EXPECT_EQ(parseJson(text), ReadJson::parse(text)) << text;
            std::string withControl = text;
            withControl[2 + offset] = '\x01';
            EXPECT_TRUE(parseJson(withControl).is_discarded()) << offset;
        }
    }
}

TEST(JsonReadingTest, LoneSurrogatesReadAsReplacementCharacters)
{
    const std::string grinning = "\xF0\x9F\x98\x80";
    const struct {
        const char* json;
        std::string text;
    } cases[] = {
        {R"("a\ud83db")", "a" + fffd + "b"},
        {R"("a\ude00b")", "a" + fffd + "b"},
        {R"("ab\uD83D")", "ab" + fffd},
        {R"("\ud83d\ud83d\ude00")", fffd + grinning},
        {R"("\ud83d\u0041")", fffd + "A"},
        {R"("\\ud83d")", "\\ud83d"}, // an escaped backslash, then text
    };
    for (const auto& c : cases) {
        const ReadJson value = parseJson(c.json);
        ASSERT_TRUE(value.is_string()) << c.json;
        EXPECT_EQ(value.get<std::string>(), c.text) << c.json;
    }
}

TEST(JsonReadingTest, NestingDeeperThanTheCapIsRefusedAlsoInsideDroppedKeys)
{
    const auto nested = [](int levels) { return std::string(std::size_t(levels), '[') + std::string(std::size_t(levels), ']'); };
    EXPECT_FALSE(parseJson(nested(kMaxJsonDepth)).is_discarded());
    EXPECT_TRUE(parseJson(nested(kMaxJsonDepth + 1)).is_discarded());
    const KeepKey nothing = [](int, const std::string&) { return false; };
    EXPECT_TRUE(parseJson("{\"x\":" + nested(kMaxJsonDepth) + "}", nothing).is_discarded());
    EXPECT_EQ(parseJson("{\"x\":" + nested(kMaxJsonDepth - 1) + "}", nothing), ReadJson::object());
}

TEST(JsonReadingTest, TheKeyFilterSeesEachKeyWithItsDepthAndDropsItsValue)
{
    std::vector<std::pair<int, std::string>> seen;
    const KeepKey keep = [&seen](int depth, const std::string& key) {
        seen.emplace_back(depth, key);
        return key != "drop";
    };
    const ReadJson value = parseJson(R"({"a":{"b":1,"drop":{"inner":2}},"drop":[{"deep":3}],"c":[{"d":4}]})", keep);
    EXPECT_EQ(value, ReadJson::parse(R"({"a":{"b":1},"c":[{"d":4}]})"));
    // Keys inside a dropped value are never offered.
    const std::vector<std::pair<int, std::string>> expected{{1, "a"}, {2, "b"}, {2, "drop"}, {1, "drop"}, {1, "c"}, {3, "d"}};
    EXPECT_EQ(seen, expected);
    // A dropped value must still be valid.
    EXPECT_TRUE(parseJson(R"({"drop":[1,}, "a":1})", keep).is_discarded());
}

} // namespace
} // namespace qm::wire
