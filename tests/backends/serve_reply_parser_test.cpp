/*
 * Sends literal server-sent event bytes through an SseLineSplitter into a ServeReplyParser and
 * compares the chunks that come out, written as short strings, with an expected list in order. The
 * helper parse() joins the two: the splitter calls back with one line at a time, the parser
 * handles it and passes its chunks to a callback that records them. Once the parser reports done,
 * the line callback returns false, which stops the splitter. The last two tests drive the splitter
 * alone, for line endings, partial lines and its length limit.
 */
#include "backends/serve_reply_parser.h"
#include "backends/sse_line_splitter.h"

#include "backend_test_support.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

// Runs bytes through the line splitter and the parser, cut into the given pieces.
struct ParsedReply {
    QStringList chunks;
    // Outcome of the last line handled; stays false when the input ends without [DONE].
    bool done = false;
};

ParsedReply parse(const QList<QByteArray>& pieces)
{
    ParsedReply reply;
    ServeReplyParser parser([&](StreamChunk chunk) {
        reply.chunks << test::describe(chunk);
        return true;
    });
    SseLineSplitter splitter;
    const auto onLine = [&](std::string_view line) {
        reply.done = parser.handleLine(line) == ServeReplyParser::Outcome::done;
        return !reply.done;
    };
    for (const QByteArray& piece : pieces) {
        // False means the callback stopped at done or a line overflowed, so finish() is skipped
        // and the remaining bytes and pieces go unread.
        if (!splitter.feed(std::string_view(piece.constData(), static_cast<std::size_t>(piece.size())), onLine))
            return reply;
    }
    // Hands over a last line that has no ending; without this call a closing "data: [DONE]" at the
    // very end of the input would be lost.
    splitter.finish(onLine);
    return reply;
}

QByteArray content(const char* text)
{
    return QByteArray(R"(data: {"choices":[{"delta":{"content":")") + text + "\"}}]}\n\n";
}

// Index 1 arrives before index 0, and call 0 is cut inside both its name and its arguments: {"pa
// and th":1} join to {"path":1}. No blank line separates the events, so the parser has to act on
// the data line itself.
const QByteArray kToolCalls =
    R"(data: {"choices":[{"delta":{"tool_calls":[{"index":1,"id":"b","function":{"name":"write_file"}}]}}]})" "\n"
    R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"read_","arguments":"{\"pa"}}]}}]})" "\n"
    R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"file","arguments":"th\":1}"}}]}}]})" "\n";

TEST(ServeReplyParserTest, TextThenDone)
{
    const auto reply = parse({content("Hel") + content("lo") + "data: [DONE]\n\n"});
    EXPECT_EQ(reply.chunks, QStringList({"text:Hel", "text:lo", "done"}));
    EXPECT_TRUE(reply.done);
}

TEST(ServeReplyParserTest, ToolCallsAssembleByIndexAtDone)
{
    // Each of the three deltas gives one progress mark at once; the calls themselves wait for
    // [DONE] and then come out by index, not by arrival. Call 1 never got arguments, so nothing
    // follows its last bar.
    const auto reply = parse({kToolCalls + "data: [DONE]\n"});
    EXPECT_EQ(reply.chunks, QStringList({"progress", "progress", "progress", R"(tool:0|a|read_file|{"path":1})",
                                         "tool:1|b|write_file|", "done"}));
}

TEST(ServeReplyParserTest, WithoutDoneNoToolCallsAndNoDone)
{
    // The end of the input is no substitute for [DONE]: finish() leaves the half-built calls
    // unsent, so a reply that was cut off cannot start a tool.
    const auto reply = parse({kToolCalls});
    EXPECT_EQ(reply.chunks, QStringList({"progress", "progress", "progress"}));
    EXPECT_FALSE(reply.done);
}

TEST(ServeReplyParserTest, FragmentsJoinAndNamelessCallsAreDropped)
{
    const auto reply = parse({
        R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1"}]}}]})" "\n"
        R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"x"}}]}}]})" "\n"
        R"(data: {"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"arguments":"{}"}}]}}]})" "\n"
        R"(data: {"choices":[{"delta":{"tool_calls":[{"index":2,"function":{"name":"y"}}]}}]})" "\n"
        "data: [DONE]\n"});
    EXPECT_EQ(reply.chunks, QStringList({"progress", "progress", "progress", "progress", "tool:0|c1c1|x|",
                                         "tool:2|<none>|y|", "done"}));
}

TEST(ServeReplyParserTest, UsageFollowsContentOfTheSameEvent)
{
    const auto reply = parse(
        {R"(data: {"choices":[{"delta":{"content":"hi"}}],"usage":{"prompt_tokens":10,"completion_tokens":5}})" "\n"});
    EXPECT_EQ(reply.chunks, QStringList({"text:hi", "usage:10/5"}));
}

TEST(ServeReplyParserTest, OnlyExactDataLinesCount)
{
    // Lines that must give nothing: a comment, other fields, "data:" without its space, an
    // upper-case field name, broken JSON, and a usage without completion_tokens. [DONE] with an
    // extra space before or after it does not end the reply either. A bad line is skipped and
    // reading goes on, so "b" still arrives.
    const auto reply = parse({": comment\nevent: message\nid: 4\ndata:" + content("no space").mid(6) + "DATA: x\n" +
                              content("a") + "data: {broken\n" +
                              R"(data: {"choices":[{"delta":{}}],"usage":{"prompt_tokens":1}})" "\n" + content("b") +
                              "data:  [DONE]\n" + "data: [DONE] \n" + "data: [DONE]\n" + content("never read")});
    EXPECT_EQ(reply.chunks, QStringList({"text:a", "text:b", "done"}));
}

TEST(ServeReplyParserTest, EveryLineEndingAndEverySplitPoint)
{
    // The two-byte and three-byte characters make some cuts fall inside a character. Usage is
    // expected before the tool calls although its line comes after theirs, because the calls wait
    // for [DONE].
    const QByteArray body = content("<think>plan</think>") + content("\xc3\xa9\xe4\xb8\xad ok") + kToolCalls +
                            R"(data: {"choices":[],"usage":{"prompt_tokens":7,"completion_tokens":3}})" "\n" +
                            "data: [DONE]\n";
    const QStringList expected{"reasoning:plan", QString::fromUtf8("text:\xc3\xa9\xe4\xb8\xad ok"), "progress",
                               "progress", "progress", "usage:7/3", R"(tool:0|a|read_file|{"path":1})",
                               "tool:1|b|write_file|", "done"};
    for (const char* ending : {"\n", "\r\n", "\r"}) {
        QByteArray withEnding = body;
        withEnding.replace("\n", ending);
        // Both ends are included, so the first or the second piece is empty once. With "\r\n" some
        // cuts part the CR from its LF, which must still count as one ending.
        for (qsizetype cut = 0; cut <= withEnding.size(); ++cut) {
            const auto reply = parse({withEnding.left(cut), withEnding.mid(cut)});
            ASSERT_EQ(reply.chunks, expected) << "ending " << QByteArray(ending).toHex().toStdString() << " cut " << cut;
        }
        QList<QByteArray> bytes;
        for (char c : withEnding)
            bytes.append(QByteArray(1, c));
        EXPECT_EQ(parse(bytes).chunks, expected) << "one byte at a time";
    }
}

// A server counting in UTF-16 may cut a pair between two events: each half costs one character,
// the rest of both deltas arrives (text is passed on per event, so the halves are not joined).
TEST(ServeReplyParserTest, ASurrogatePairCutBetweenEventsKeepsTheRestOfBothDeltas)
{
    const auto reply = parse({content(R"(ok \ud83d)") + content(R"(\ude00 fine)") + "data: [DONE]\n"});
    EXPECT_EQ(reply.chunks, QStringList({QString::fromUtf8("text:ok \xef\xbf\xbd"),
                                         QString::fromUtf8("text:\xef\xbf\xbd fine"), "done"}));
}

TEST(ServeReplyParserTest, ArgumentsInThousandsOfFragmentsJoinInOrder)
{
    QByteArray body = R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"write_file","arguments":""}}]}}]})" "\n";
    QString arguments;
    for (int i = 0; i < 5000; ++i) {
        // Every seventh fragment, starting with 0, carries an escaped accent and an escaped quote,
        // so unescaping is checked along with order: the joined text begins 0é"1,2,3,
        const QByteArray piece = QByteArray::number(i) + (i % 7 == 0 ? R"(\u00e9\")" : ",");
        body += R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":")" + piece + "\"}}]}}]}\n";
        arguments += QString::number(i) + (i % 7 == 0 ? QStringLiteral("\u00e9\"") : QStringLiteral(","));
    }
    const auto reply = parse({body + "data: [DONE]\n"});
    // One progress mark for the opening event and 5000 for the fragments, then the tool call at
    // position 5001 and done.
    ASSERT_EQ(reply.chunks.size(), 5001 + 2);
    EXPECT_EQ(reply.chunks.at(5001), "tool:0|c|write_file|" + arguments);
    EXPECT_EQ(reply.chunks.last(), "done");
}

// However many fragments one event holds, it marks progress once.
TEST(ServeReplyParserTest, AnEventOfManyFragmentsMarksProgressOnce)
{
    QByteArray fragments = R"({"index":3,"id":"c","function":{"name":"write_file","arguments":""}})";
    for (int i = 0; i < 100000; ++i)
        fragments += R"(,{"index":3,"function":{"arguments":"a"}})";
    const auto reply = parse({R"(data: {"choices":[{"delta":{"tool_calls":[)" + fragments + "]}}]}\ndata: [DONE]\n"});
    EXPECT_EQ(reply.chunks, QStringList({"progress", "tool:3|c|write_file|" + QString(100000, 'a'), "done"}));
}

TEST(ServeReplyParserTest, LastLineWithoutEndingStillCounts)
{
    EXPECT_EQ(parse({content("x") + "data: [DONE]"}).chunks, QStringList({"text:x", "done"}));
    // A CR at the very end might be the first half of CRLF, but the line must count without
    // waiting for more bytes.
    EXPECT_EQ(parse({"data: [DONE]\r"}).chunks, QStringList({"done"}));
}


// Mixed endings in one piece, and lines of megabytes assembled from small pieces one after the
// other (the held bytes are given back after each and grown again).
TEST(SseLineSplitterTest, CutsMixedEndingsAndLongLinesFromManyPieces)
{
    const QByteArray longLine = QByteArray(3 << 20, 'x') + "end";
    // The short part gives a, b, c, two empty lines and d: "\r\n" is one ending, but "\n\r" is
    // two. The closing "tail" has no ending.
    QByteArray body = "a\nb\rc\r\n\n\rd\r" + longLine + "\n" + longLine + "\r\ntail";
    QList<QByteArray> pieces;
    for (qsizetype at = 0; at < body.size(); at += 4093)
        pieces.append(body.mid(at, 4093));
    SseLineSplitter splitter;
    QList<QByteArray> lines;
    const auto onLine = [&](std::string_view line) {
        lines.append(QByteArray(line.data(), qsizetype(line.size())));
        return true;
    };
    for (const QByteArray& piece : pieces)
        ASSERT_TRUE(splitter.feed(std::string_view(piece.constData(), std::size_t(piece.size())), onLine));
    // Only "tail" is still held here; finish() then delivers it as the ninth line.
    EXPECT_TRUE(splitter.holdsPartialLine());
    ASSERT_TRUE(splitter.finish(onLine));
    const QList<QByteArray> expected{"a", "b", "c", "", "", "d", longLine, longLine, "tail"};
    ASSERT_EQ(lines.size(), expected.size());
    // Comparing inside EXPECT_TRUE keeps a failure from printing lines of three megabytes; 20
    // bytes are enough to tell them apart.
    for (qsizetype i = 0; i < expected.size(); ++i)
        EXPECT_TRUE(lines[i] == expected[i]) << i << ": " << lines[i].left(20).toStdString();
}

// A line is never held past the limit, whether it comes in one piece or in many.
TEST(SseLineSplitterTest, StopsAtALineLongerThanTheLimit)
{
    struct Case {
        const char* name;
        QList<QByteArray> pieces;
        QStringList lines;
        bool overflowed;
    };
    // With a limit of 8, eight characters pass and the ninth overflows, also when it arrives as 4
    // + 4 + 1. The ending does not count towards the limit, and a CRLF parted between pieces adds
    // no empty line.
    const Case cases[] = {
        {"a line at the limit", {"12345678\nab\n"}, {"12345678", "ab"}, false},
        {"a line past the limit in one piece", {"ok\n123456789\nlater\n"}, {"ok"}, true},
        {"a line past the limit across pieces", {"1234", "5678", "9"}, {}, true},
        {"an ending CR right at the limit", {"12345678\r", "\nx\n"}, {"12345678", "x"}, false},
    };
    for (const Case& c : cases) {
        SseLineSplitter splitter(8);
        QStringList lines;
        const auto onLine = [&](std::string_view line) {
            lines << QString::fromUtf8(line.data(), qsizetype(line.size()));
            return true;
        };
        for (const QByteArray& piece : c.pieces)
            splitter.feed(std::string_view(piece.constData(), std::size_t(piece.size())), onLine);
        EXPECT_EQ(lines, c.lines) << c.name;
        EXPECT_EQ(splitter.overflowed(), c.overflowed) << c.name;
        // After an overflow feed() has to keep returning false. In the other cases the second
        // operand is false, so the check holds whatever feed() returns.
        EXPECT_FALSE(splitter.feed("more\n", onLine) && c.overflowed) << c.name << ": nothing after an overflow";
    }
}

} // namespace
} // namespace qm
