/*
 * Checks the code that turns raw model text into display text and tool calls, mostly as tables of
 * input and exact expected output. The splitter tests feed pieces in order and then flush once, so
 * they pin down when text is released as well as what it says. The brace scanner is also compared
 * with a slower scan kept here, on random texts from a fixed seed. The remaining tests cover
 * finding, extracting and removing tool calls in text.
 */
#include "backends/postprocess/json_objects.h"
#include "backends/postprocess/text_tool_calls.h"
#include "backends/postprocess/think_splitter.h"
#include "backends/postprocess/tool_call_markup.h"

#include <gtest/gtest.h>

#include <random>

namespace qm {
namespace {

// Chunks other than text and reasoning add nothing to the result, and an empty list gives an empty
// string. A call that released nothing therefore shows up as an empty part between slashes.
QString describe(const QList<StreamChunk>& chunks)
{
    QStringList parts;
    for (const StreamChunk& chunk : chunks) {
        if (const auto* text = std::get_if<chunk::Text>(&chunk))
            parts << QStringLiteral("text:") + text->text;
        else if (const auto* reasoning = std::get_if<chunk::Reasoning>(&chunk))
            parts << QStringLiteral("reasoning:") + reasoning->text;
    }
    return parts.join(u'|');
}

TEST(ThinkSplitterTest, Table)
{
    // The numbers in the rows come from a tail of eight characters held back inside a block, the
    // length of the closing tag. "0123456789</thi" has 15 characters, so 7 are released and
    // "789</thi" waits for the next piece. Outside a block nothing is held, which is why an
    // opening tag split across pieces stays text.
    const struct {
        const char* label;
        bool startsInThink;
        QStringList pieces;
        QString expected; // chunks of every feed, then of flush, "/" between calls
    } rows[] = {
        {"open tag split across pieces is text", false, {"Hi <th", "ink>plan</think>done"},
         "text:Hi <th/text:ink>plan</think>done/"},
        {"short reasoning waits for the next piece", false, {"a<think>b", "c</think>d"}, "text:a/reasoning:bc|text:d/"},
        {"implicit block never closed ends as text", true, {"abcdefghijklmnopqrst"},
         "reasoning:abcdefghijkl/text:mnopqrst"},
        {"block opened by the reply ends as reasoning", true, {"x</think>y<think>z"}, "reasoning:x|text:y/reasoning:z"},
        {"tags of the other state are plain text", false, {"</think>a<think><think>b</think>"},
         "text:</think>a|reasoning:<think>b/"},
        {"closing tag split inside a block", false, {"<think>0123456789</thi", "nk>after"},
         "reasoning:0123456/reasoning:789|text:after/"},
    };
    for (const auto& row : rows) {
        ThinkSplitter splitter(row.startsInThink);
        QStringList calls;
        for (const QString& piece : row.pieces)
            calls << describe(splitter.feed(piece));
        // Flushing comes last because it releases the held tail, as text when the block was only
        // assumed at the start and as reasoning when the reply opened it.
        calls << describe(splitter.flush());
        EXPECT_EQ(calls.join(u'/'), row.expected) << row.label;
    }
}

TEST(ThinkSplitterTest, HoldBackCountsUserPerceivedCharacters)
{
    // Eight clusters of several code units each stay whole in the buffer.
    const QString flag = QStringLiteral("\U0001F1EB\U0001F1F7"); // one cluster, four units
    ThinkSplitter splitter(true);
    QString piece = QStringLiteral("ab");
    for (int i = 0; i < 8; ++i)
        piece += flag;
    // Only "ab" is released: the eight flags fill the held tail exactly, although they take 32
    // code units. Counting units instead would release most of them here.
    EXPECT_EQ(describe(splitter.feed(piece)), QStringLiteral("reasoning:ab"));
    EXPECT_EQ(describe(splitter.flush()), QStringLiteral("text:") + piece.mid(2));
}

// The plain scan: every opening brace scanned on its own.
QStringList naiveObjects(const QString& text)
{
    QStringList out;
    // Restarting at each brace finds nested objects too, listed by where they open, so an outer
    // object precedes its inner ones. The cost is quadratic, which is fine for the short texts
    // used here.
    for (qsizetype start = 0; start < text.size(); ++start) {
        if (text[start] != u'{')
            continue;
        int depth = 0;
        bool inString = false;
        bool escaped = false;
        for (qsizetype i = start; i < text.size(); ++i) {
            const QChar c = text[i];
            if (inString) {
                if (escaped)
                    escaped = false;
                else if (c == u'\\')
                    escaped = true;
                else if (c == u'"')
                    inString = false;
            } else if (c == u'"') {
                inString = true;
            } else if (c == u'{') {
                // The scan starts on an opening brace, so the depth is at least 1 from the first
                // step and the scan stops when it returns to 0. It cannot go negative.
                ++depth;
            } else if (c == u'}' && --depth == 0) {
                out << text.mid(start, i - start + 1);
                break;
            }
        }
    }
    return out;
}

TEST(BalancedObjectsTest, Table)
{
    EXPECT_EQ(balancedJSONObjects(u"x {\"a\": \"}\"} y"), QStringList({"{\"a\": \"}\"}"}));
    EXPECT_EQ(balancedJSONObjects(u"{\"a\": {\"b\": 1}}"), QStringList({"{\"a\": {\"b\": 1}}", "{\"b\": 1}"}));
    EXPECT_EQ(balancedJSONObjects(u"{\"open\": 1"), QStringList());
    // A brace inside a string is also a starting point, and that scan begins outside any string.
    // From the inner brace, the first quote opens a string, the backslash hides the next quote,
    // and the outer string's closing quote ends it, so the match runs to the last brace.
    EXPECT_EQ(balancedJSONObjects(u"{\"a\": \"{\\\"b\\\": 1}\"}"),
              QStringList({"{\"a\": \"{\\\"b\\\": 1}\"}", "{\\\"b\\\": 1}\"}"}));
}

TEST(BalancedObjectsTest, AgreesWithThePlainScanOnRandomTexts)
{
    // The fixed seed repeats the same texts on every run, so a mismatch can be reproduced.
    std::mt19937 random(7);
    const char16_t alphabet[] = {u'{', u'}', u'"', u'\\', u'a', u' '};
    for (int round = 0; round < 3000; ++round) {
        QString text;
        const int length = static_cast<int>(random() % 40);
        for (int i = 0; i < length; ++i)
            text += QChar(alphabet[random() % 6]);
        ASSERT_EQ(balancedJSONObjects(text), naiveObjects(text)) << text.toStdString();
    }
}

TEST(ToolCallJSONTest, Recognition)
{
    EXPECT_EQ(firstToolCallJSON(u"say {\"x\":1} then {\"name\":\"a\",\"arguments\":{}}"),
              QStringLiteral("{\"name\":\"a\",\"arguments\":{}}"));
    EXPECT_FALSE(containsToolCallJSON(u"{\"name\": 3}"));
    // The key is written with an escape, so a plain search for the word would miss it; the key has
    // to be decoded first.
    EXPECT_TRUE(containsToolCallJSON(u"{\"n\\u0061me\": \"a\"}"));
    EXPECT_TRUE(containsToolCallJSON(u"{\"outer\": {\"name\": \"inner\"}}"));
    EXPECT_FALSE(containsToolCallJSON(u"{\"name\": \"a\",}"));
    // This check accepts an object that is still unfinished, unlike the ones above, which need
    // valid JSON.
    EXPECT_TRUE(looksLikeToolCall(u"{\"name\": \"a\", \"arguments\": {"));
    EXPECT_FALSE(looksLikeToolCall(u"\"name\" only"));
}

TEST(ExtractTextToolCallsTest, Table)
{
    const QString text = QStringLiteral(
        "<tool_call>{\"name\": \"read_file\", \"arguments\": {\"path\": \"a\"}}</tool_call>\n"
        "```json\n{\"name\": \"read_file\", \"arguments\": {\"path\": \"b\"}}\n```\n"
        "bare {\"name\": \"list_directory\", \"arguments\": \"not an object\"} "
        "{\"name\": \"write_file\", \"arguments\": {\"path\": \"c\", \"content\": {\"name\": \"nested\"}}}");
    const QList<ToolCall> calls = extractTextToolCalls(text);
    // Stops the test on a wrong count, since the lines below index the list. The text holds five
    // objects with a name; the second read_file call, with path "b", is expected to be left out.
    ASSERT_EQ(calls.size(), 4);
    EXPECT_EQ(calls[0].name, QStringLiteral("read_file"));
    EXPECT_EQ(calls[0].arguments, QByteArray(R"({"path":"a"})"));
    EXPECT_EQ(calls[1].name, QStringLiteral("list_directory"));
    // Arguments that are not an object become an empty object, and the call itself is kept.
    EXPECT_EQ(calls[1].arguments, QByteArray("{}"));
    EXPECT_EQ(calls[2].name, QStringLiteral("write_file"));
    EXPECT_EQ(calls[3].name, QStringLiteral("nested"));
    EXPECT_NE(calls[0].id, calls[1].id);
}

TEST(StripToolCallMarkupTest, Table)
{
    // The result is trimmed and runs of line breaks shrink to two, but spaces around a removed
    // call stay, hence the double spaces in "x  y  z".
    const struct {
        const char* label;
        const char* input;
        const char* expected;
    } rows[] = {
        {"tagged call", "Reading.\n<tool_call>{\"name\":\"read_file\"}</tool_call>", "Reading."},
        {"stop marker cuts the rest", "Answer<|im_end|>junk<|endoftext|>", "Answer"},
        {"second marker only when the first is absent", "a<|im_start|>b<|endoftext|>c", "a<|im_start|>b"},
        {"json fence with a call", "Before\n```json\n{\"name\":\"x\",\"arguments\":{}}\n```\nAfter", "Before\n\nAfter"},
        {"fence with both key words", "A ```\n\"name\" \"arguments\" broken\n``` B", "A  B"},
        {"fence with plain data stays", "```json\n{\"a\": 1}\n```", "```json\n{\"a\": 1}\n```"},
        {"unclosed trailing fence", "Doing it.\n```json\n{\"name\":\"w\",\"arguments\":{\"content\":\"x", "Doing it."},
        {"bare call, every occurrence", "x {\"name\":\"a\"} y {\"name\":\"a\"} z", "x  y  z"},
        {"object holding a call goes whole", "k {\"wrap\": {\"name\":\"a\"}} m", "k  m"},
        {"empty fence left behind", "a\n```json\n```\nb", "a\n\nb"},
        {"line breaks folded", "a\n\n\n\n\nb", "a\n\nb"},
        {"unclosed tag stays", "a <tool_call>{\"x\":1}", "a <tool_call>{\"x\":1}"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(stripToolCallMarkup(QString::fromUtf8(row.input)), QString::fromUtf8(row.expected)) << row.label;
}

TEST(TextBeforeToolCallTest, Table)
{
    // The text is cut at the earliest marker of any kind and then trimmed; without a marker only
    // the trimming happens.
    const struct {
        const char* input;
        const char* expected;
    } rows[] = {
        {"Let me look. {\"name\"", "Let me look."},
        {"<|im_start|>x", ""},
        {"  plain text  ", "plain text"},
        {"a {{ b ``` c", "a"},
        {"x [TOOL_CALLS] y <tool_call>", "x"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(textBeforeToolCall(QString::fromUtf8(row.input)), QString::fromUtf8(row.expected)) << row.input;
}

} // namespace
} // namespace qm
