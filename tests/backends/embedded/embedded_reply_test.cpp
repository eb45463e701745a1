/*
 * Feeds lists of chat events through an EmbeddedReply and compares the stream chunks it gives,
 * written as short texts. The run helper takes one reply through its whole life: take for the
 * events in order until a stop marker is hit, then flush, then finish, whose chunks close the
 * list. The table tests build a fresh reply for each row, because the event count and any text
 * held back live in the reply between calls. The constructor flag tells the reply whether the
 * model's output begins inside a thought.
 */
#include "backends/backend_test_support.h"
#include "backends/embedded/embedded_reply.h"
#include "backends/embedded/leading_think_tag.h"

#include <gtest/gtest.h>

namespace qm::test {
namespace {

using Events = std::vector<chat::ChatEvent>;

// Every chunk the reply gives for the events, its flush and its end, as short texts.
QStringList run(EmbeddedReply& reply, const Events& events, const QList<AnyToolDefinition>& tools = {})
{
    QStringList chunks;
    const auto add = [&](const QList<StreamChunk>& list) {
        for (const StreamChunk& chunk : list) {
            // Progress is left out so that the expected lists hold only content;
            // EveryEventCountsAndGivesProgress checks it separately.
            if (!std::holds_alternative<chunk::Progress>(chunk))
                chunks << describe(chunk);
        }
    };
    for (const chat::ChatEvent& event : events) {
        // The marker is checked after take, so the event that holds it still counts. With the
        // pieces "Hello<|im_end|>never seen" and "later", one event is taken and the usage chunk
        // reads 0/1.
        add(reply.take(event));
        if (reply.hitStopMarker())
            break;
    }
    // Text the reply still holds back comes out here. It has to come before finish, because the
    // usage, tool call and done chunks follow all text.
    add(reply.flush());
    // No messages are passed, so the prompt side of the usage is 0 in every list built by this
    // helper.
    QList<StreamChunk> end = reply.finish({}, tools);
    for (StreamChunk& chunk : end) {
        // The expected texts cannot name a call's id beforehand, so a fixed placeholder replaces
        // it before the chunk is described.
        if (auto* delta = std::get_if<chunk::ToolCallDelta>(&chunk))
            delta->delta.id = QStringLiteral("<id>");
    }
    add(end);
    return chunks;
}

AnyToolDefinition tool(const QString& name, RiskLevel risk = RiskLevel::read)
{
    return AnyToolDefinition{name, QStringLiteral("d"), risk, JSONSchema{"{}"}, {}};
}

// The kind of marker decides the cut, not its place in the piece. In "a<|im_start|>b<|im_end|>c"
// the cut falls at <|im_end|>, so the earlier <|im_start|> stays in the text as plain characters.
// Markers are looked for within one piece only.
TEST(EmbeddedReplyTest, StopMarkersAreLookedForInFixedOrder)
{
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        QStringList expected;
        // Events the reply takes before the run stops, the one with the marker included.
        int events;
    };
    const Case cases[] = {
        {"end of turn cuts the piece", {"Hello<|im_end|>never seen", "later"}, {"text:Hello"}, 1},
        {"im_end wins over an earlier im_start", {"a<|im_start|>b<|im_end|>c"}, {"text:a<|im_start|>b"}, 1},
        {"endoftext wins over an earlier im_start", {"x<|im_start|>y<|endoftext|>z"}, {"text:x<|im_start|>y"}, 1},
        {"im_start alone stops", {"one ", "two<|im_start|>user"}, {"text:one ", "text:two"}, 2},
        {"a marker alone yields nothing", {"ok", "<|im_end|>"}, {"text:ok"}, 2},
        {"a marker split over pieces is not seen", {"a<|im_", "end|>b"}, {"text:a<|im_", "text:end|>b"}, 2},
    };
    for (const Case& c : cases) {
        EmbeddedReply reply(false);
        Events events;
        for (const std::string& piece : c.pieces)
            events.emplace_back(chat::ChatText{piece});
        QStringList expected = c.expected;
        expected << QStringLiteral("usage:0/%1").arg(c.events) << "done";
        EXPECT_EQ(run(reply, events), expected) << c.name;
    }
}

TEST(EmbeddedReplyTest, EveryEventCountsAndGivesProgress)
{
    EmbeddedReply reply(false);
    // Only the first chunk is compared, since a text event may give its text after the progress.
    // The call and the completion give progress alone; the calls themselves come out of finish.
    EXPECT_EQ(reply.take(chat::ChatText{"a"}).first(), StreamChunk(chunk::Progress{}));
    EXPECT_EQ(reply.take(chat::ChatToolCall{"read_file", R"({"path":"x"})"}), QList<StreamChunk>{chunk::Progress{}});
    EXPECT_EQ(reply.take(chat::ChatCompletion{}), QList<StreamChunk>{chunk::Progress{}});
    // Three events were taken above, which gives the 3. The 2 is the cost of the eight-character
    // user message.
    const auto end = reply.finish({Message::make(Role::user, content::Text{"12345678"})}, {});
    EXPECT_EQ(end.first(), StreamChunk(chunk::Usage{2, 3}));
}

// Names match without regard to case or punctuation, and the call is given under the offered
// tool's name: READ-FILE becomes read_file. A native "{}" counts as empty and takes the arguments
// written in the text, while that text itself is still given unchanged.
TEST(EmbeddedReplyTest, NativeCallsAreRepairedFromCallsWrittenAsText)
{
    struct Case {
        const char* name;
        Events events;
        QStringList expected;
    };
    // The risks matter here: a write that follows a read is dropped, which the batch limit row
    // relies on.
    const QList<AnyToolDefinition> tools{tool("read_file"), tool("write_file", RiskLevel::write)};
    const Case cases[] = {
        {"empty native arguments take the text call's",
         {chat::ChatText{R"({"name": "read_file", "arguments": {"path": "a.txt"}})"}, chat::ChatToolCall{"READ-FILE", "{}"}},
         {R"(text:{"name": "read_file", "arguments": {"path": "a.txt"}})", R"(tool:0|<id>|read_file|{"path":"a.txt"})"}},
        {"native arguments with members stay",
         {chat::ChatText{R"({"name": "read_file", "arguments": {"path": "a"}})"}, chat::ChatToolCall{"read_file", R"({"path": "b"})"}},
         {R"(text:{"name": "read_file", "arguments": {"path": "a"}})", R"(tool:0|<id>|read_file|{"path": "b"})"}},
        {"blank arguments without a text call become an empty object", {chat::ChatToolCall{"read_file", "  "}},
         {"tool:0|<id>|read_file|{}"}},
        {"text calls stand when no native call came",
         {chat::ChatText{"Reading.\n<tool_call>\n{\"name\": \"Read_File\", \"arguments\": {\"path\": \"c\"}}\n</tool_call>"}},
         {"text:Reading.\n<tool_call>\n{\"name\": \"Read_File\", \"arguments\": {\"path\": \"c\"}}\n</tool_call>",
          R"(tool:0|<id>|read_file|{"path":"c"})"}},
        {"a write after a read is held back by the batch limit",
         {chat::ChatToolCall{"read_file", R"({"path":"a"})"}, chat::ChatToolCall{"write_file", R"({"path":"a"})"}},
         {R"(tool:0|<id>|read_file|{"path":"a"})"}},
        {"an unknown tool keeps its own name", {chat::ChatToolCall{"Mystery", R"({"a":1})"}},
         {R"(tool:0|<id>|Mystery|{"a":1})"}},
    };
    for (const Case& c : cases) {
        EmbeddedReply reply(false);
        QStringList expected = c.expected;
        // Usage comes after the text and before the calls. Every row ends with exactly one tool
        // entry, so inserting before the last entry puts usage in its place.
        expected.insert(expected.size() - 1, QStringLiteral("usage:0/%1").arg(c.events.size()));
        expected << "done";
        EXPECT_EQ(run(reply, c.events, tools), expected) << c.name;
    }
}

// The replies here start inside a thought, so an opening tag written by the model would be a
// second one. It is dropped only at the very start, together with white space before it; the
// newline after it stays, as in "\nplan".
TEST(EmbeddedReplyTest, AReasoningModelsOwnOpeningTagIsDropped)
{
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        QStringList expected;
    };
    const Case cases[] = {
        {"tag split over pieces", {"<th", "ink>\nplan", "</think>answer"}, {"reasoning:\nplan", "text:answer"}},
        {"leading space before the tag", {"\n <think>plan</think>ok"}, {"reasoning:plan", "text:ok"}},
        {"no tag", {"plan</think>ok"}, {"reasoning:plan", "text:ok"}},
        {"a later tag is the model's text", {"plan <think> more</think>ok"}, {"reasoning:plan <think> more", "text:ok"}},
        {"a start that is not the tag", {"<thi", "s is it</think>ok"}, {"reasoning:<this is it", "text:ok"}},
    };
    for (const Case& c : cases) {
        EmbeddedReply reply(true);
        Events events;
        for (const std::string& piece : c.pieces)
            events.emplace_back(chat::ChatText{piece});
        QStringList got = run(reply, events);
        got = got.mid(0, got.size() - 2); // usage, done
        // Neighbouring chunks of one kind are joined; how the splitter cuts them is its own affair.
        QStringList joined;
        for (const QString& chunk : got) {
            // The kind keeps its colon, so "reasoning:<thi" followed by "reasoning:s is it" joins
            // to "reasoning:<this is it".
            const QString kind = chunk.left(chunk.indexOf(QLatin1Char(':')) + 1);
            if (!joined.isEmpty() && joined.last().startsWith(kind))
                joined.last() += chunk.mid(kind.size());
            else
                joined << chunk;
        }
        EXPECT_EQ(joined, c.expected) << c.name;
    }
    // Switched off, the filter passes the tag through. Switched on, it holds back a start that
    // could still become the tag, and flush must be called to get that text when no more follows.
    LeadingThinkTag off(false);
    EXPECT_EQ(off.take("<think>x"), "<think>x");
    LeadingThinkTag held(true);
    EXPECT_EQ(held.take("<thin"), "");
    EXPECT_EQ(held.flush(), "<thin");
}

// A thought the reply opened and never closed is its only answer when nothing else came: it is
// given again as text. Any text or call beside it, or a closed thought, leaves the reply as it is.
TEST(EmbeddedReplyTest, AnUnclosedThoughtIsTheAnswerWhenNothingElseCame)
{
    struct Case {
        const char* name;
        bool startsInThink;
        std::vector<std::string> pieces;
        QStringList expected; // without the reasoning chunks, usage and done
    };
    // White space before a thought is given as text but does not count as an answer, so "Short."
    // is still repeated, without its leading newline. In the last row the reply did not open the
    // block itself, so the thought is not repeated; only its last eight characters, "r closes",
    // come as text.
    const Case cases[] = {
        {"never closed, nothing else", false, {"<think>The answer ", "is 42."}, {"text:The answer is 42."}},
        {"never closed after white space", false, {"\n <think>\nShort."}, {"text:\n ", "text:Short."}},
        {"closed", false, {"<think>plan</think>ok"}, {"text:ok"}},
        {"text before the thought", false, {"Sure.<think>plan more"}, {"text:Sure."}},
        {"a call inside the thought", false,
         {"<think>I will read it <tool_call>{\"name\": \"read_file\", \"arguments\": {\"path\": \"a\"}}</tool_call>"},
         {R"(tool:0|<id>|read_file|{"path":"a"})"}},
        {"a reasoning model's own block", true, {"plan that never closes"}, {"text:r closes"}},
    };
    for (const Case& c : cases) {
        EmbeddedReply reply(c.startsInThink);
        Events events;
        for (const std::string& piece : c.pieces)
            events.emplace_back(chat::ChatText{piece});
        QStringList got = run(reply, events, {tool("read_file")});
        // The thought has already been streamed as reasoning. Removing those chunks leaves what
        // was given as text or calls, and done stays so that the next check can prove it comes
        // last.
        got.removeIf([](const QString& chunk) { return chunk.startsWith("reasoning:") || chunk.startsWith("usage:"); });
        EXPECT_EQ(got.takeLast(), "done") << c.name;
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

} // namespace
} // namespace qm::test
