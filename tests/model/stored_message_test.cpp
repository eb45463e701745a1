/*
 * Checks how message content is turned into the JSON of a stored record and back. The tests cover
 * the writer's exact bytes, the trip through a record, the reader's choice of content case and the
 * input it refuses. The JSON carries no tag naming the case, so the reader infers it from the
 * fields present, and some cases come back as a different one. Reading has two steps: decode
 * accepts or rejects the JSON, then toMessageContent picks the case; a record's toMessage also
 * needs a known role. The tests share fixtures but no mutable state, so their order does not
 * matter.
 */
#include "content_fixtures.h"

#include "model/session_records.h"
#include "model/stored_message.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

using qmtest::describe;

// The length is given because the literal holds NUL bytes: without it, QByteArray would stop at
// the first one and keep 8 of the 16 bytes. The 0x89 at the start is not valid UTF-8, so the image
// also shows that raw bytes survive storage.
const QByteArray kPng("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

// Compares whole byte strings, so key order, left-out keys and unescaped slashes are part of what
// is checked. A change to any of them fails here even if the reader would still accept the result.
TEST(StoredMessageTest, WriterByCase)
{
    struct Case {
        const char* name;
        MessageContent content;
        QByteArray json;
    };
    // Absent and empty differ by case: an empty list is written for ToolCalls but left out for
    // Composite, and a Composite's text is left out when it is nullopt but kept when it is "".
    // Images are base64, so "ab" becomes "YWI=", and an empty image keeps its place in the list as
    // "".
    const std::vector<Case> cases = {
        {"text", content::Text{"a/b"}, R"({"text":"a/b"})"},
        {"notice becomes text", content::Notice{"n"}, R"({"text":"n"})"},
        {"user input with images", content::UserInput{"t", {"ab", ""}}, R"({"text":"t","imageData":["YWI=",""]})"},
        {"user input without images", content::UserInput{"t", {}}, R"({"text":"t"})"},
        {"tool calls keep an empty list", content::ToolCalls{{}}, R"({"toolCalls":[]})"},
        {"tool calls", content::ToolCalls{{qmtest::readCall()}},
         R"({"toolCalls":[{"callID":"call_1","name":"read_file","argumentsJSON":"{\"path\":\"src/a.txt\"}"}]})"},
        {"non-UTF-8 arguments become {}", content::ToolCalls{{qmtest::binaryCall()}},
         R"({"toolCalls":[{"callID":"c3","name":"x","argumentsJSON":"{}"}]})"},
        {"tool result", content::ToolResultContent{{"c", true, "boom"}},
         R"({"toolResult":{"callID":"c","isError":true,"content":"boom"}})"},
        {"composite all fields", content::Composite{"t", "r", {{"c", "n", "{}"}}},
         R"({"text":"t","reasoning":"r","toolCalls":[{"callID":"c","name":"n","argumentsJSON":"{}"}]})"},
        {"composite leaves out an empty call list", content::Composite{"t", std::nullopt, {}}, R"({"text":"t"})"},
        {"composite present empty text stays", content::Composite{QString(""), std::nullopt, {}}, R"({"text":""})"},
        {"composite nothing", content::Composite{}, "{}"},
    };
    for (const Case& c : cases) {
        const auto stored = StoredMessageContent::fromMessage(Message::make(Role::user, c.content));
        EXPECT_EQ(stored.encode(), c.json) << c.name;
    }
}

TEST(StoredMessageTest, EveryContentCaseRoundTripsThroughARecord)
{
    const ToolCall call = qmtest::readCall();
    const ToolCall odd = qmtest::oddCall();
    // What the non-UTF-8 call looks like after storage: the same call id and name, with the
    // arguments replaced by an empty JSON object.
    ToolCall binaryAfter = qmtest::binaryCall();
    binaryAfter.arguments = "{}";
    // A byte-order mark is valid UTF-8, so these arguments must not be replaced by {}. A text
    // decoder that drops the mark would lose three bytes and fail this case.
    const ToolCall bomCall{"c4", "write_file", "\xEF\xBB\xBF{}"};
    struct Case {
        const char* name;
        MessageContent written;
        MessageContent read;
    };
    // Where the two columns differ, two cases share one JSON form. For example, a Composite
    // holding only calls writes just toolCalls, exactly as ToolCalls does, and so reads back as
    // ToolCalls.
    const std::vector<Case> cases = {
        {"text", content::Text{"s"}, content::Text{"s"}},
        {"empty text", content::Text{""}, content::Text{""}},
        {"notice reads as text", content::Notice{"n"}, content::Text{"n"}},
        {"user input with images", content::UserInput{"t", {kPng, QByteArray()}}, content::UserInput{"t", {kPng, QByteArray()}}},
        {"user input without images reads as text", content::UserInput{"t", {}}, content::Text{"t"}},
        {"tool calls", content::ToolCalls{{call, odd}}, content::ToolCalls{{call, odd}}},
        {"non-UTF-8 arguments come back as {}", content::ToolCalls{{qmtest::binaryCall()}}, content::ToolCalls{{binaryAfter}}},
        {"arguments keep a leading byte-order mark", content::ToolCalls{{bomCall}}, content::ToolCalls{{bomCall}}},
        {"empty tool calls read as empty text", content::ToolCalls{{}}, content::Text{""}},
        {"tool result", content::ToolResultContent{{"c", true, "x"}}, content::ToolResultContent{{"c", true, "x"}}},
        {"composite with text", content::Composite{"t", std::nullopt, {call}}, content::Composite{"t", std::nullopt, {call}}},
        {"composite with reasoning", content::Composite{std::nullopt, "r", {call}}, content::Composite{std::nullopt, "r", {call}}},
        {"composite with both", content::Composite{"t", "r", {call}}, content::Composite{"t", "r", {call}}},
        {"composite calls only reads as tool calls", content::Composite{std::nullopt, std::nullopt, {call}}, content::ToolCalls{{call}}},
        {"composite reasoning without calls", content::Composite{"t", "r", {}}, content::Composite{"t", "r", {}}},
        {"composite reasoning alone", content::Composite{std::nullopt, "r", {}}, content::Composite{std::nullopt, "r", {}}},
        {"composite text alone reads as text", content::Composite{"t", std::nullopt, {}}, content::Text{"t"}},
        {"composite nothing reads as empty text", content::Composite{}, content::Text{""}},
    };
    // The odd 123 milliseconds make a loss of precision below a second show up.
    const QDateTime when = QDateTime::fromMSecsSinceEpoch(1'700'000'000'123);
    for (const Case& c : cases) {
        const Message original = Message::make(Role::assistant, c.written);
        // The time and the estimate are handed to the record and not to the message, so the checks
        // below show that they are read from the record.
        const QMMessage record = QMMessage::make("assistant", StoredMessageContent::fromMessage(original), when, 17);
        const auto back = record.toMessage();
        // Must be an ASSERT, because the lines below dereference the result.
        ASSERT_TRUE(back.has_value()) << c.name;
        EXPECT_TRUE(back->content == c.read) << c.name << ": " << describe(back->content);
        EXPECT_EQ(back->role, Role::assistant) << c.name;
        EXPECT_EQ(back->timestamp, when) << c.name;
        EXPECT_EQ(back->tokenEstimate, 17) << c.name;
        // The message's own id is not carried through the record; reading gives a new one.
        EXPECT_NE(back->id, original.id) << c.name;
    }
}

// The order tested is tool result, then a non-empty call list, then non-empty images, then
// reasoning, then text. Fields that lose are dropped: images next to reasoning give a UserInput
// with empty text and no trace of the reasoning.
TEST(StoredMessageTest, ReaderRuleOrder)
{
    const ToolCall call{"c", "n", "{}"};
    struct Case {
        const char* name;
        QByteArray json;
        MessageContent expected;
    };
    const QByteArray calls = R"([{"callID":"c","name":"n","argumentsJSON":"{}"}])";
    // A null field counts as absent and an unknown key is ignored, which the strict checks on
    // present fields in the next test do not change.
    const std::vector<Case> cases = {
        {"tool result wins over everything", R"({"text":"t","toolCalls":)" + calls + R"(,"imageData":["YWI="],"toolResult":{"callID":"i","isError":false,"content":"c"}})",
         content::ToolResultContent{{"i", false, "c"}}},
        {"calls with text beat images", R"({"text":"t","toolCalls":)" + calls + R"(,"imageData":["YWI="]})",
         content::Composite{"t", std::nullopt, {call}}},
        {"calls alone beat images", R"({"toolCalls":)" + calls + R"(,"imageData":["YWI="]})", content::ToolCalls{{call}}},
        {"images beat reasoning", R"({"reasoning":"r","imageData":["YWI="]})", content::UserInput{"", {"ab"}}},
        {"empty images fall through to reasoning", R"({"reasoning":"r","imageData":[]})", content::Composite{std::nullopt, "r", {}}},
        {"present empty call list with text", R"({"text":"t","toolCalls":[]})", content::Text{"t"}},
        {"no fields", "{}", content::Text{""}},
        {"extra key, other order, null text", R"({"imageData":null,"zzz":[1],"text":null,"reasoning":"r"})",
         content::Composite{std::nullopt, "r", {}}},
        {"escaped slashes and unicode", R"({"text":"a\/b \u00fc"})", content::Text{QString::fromUtf8("a/b \xc3\xbc")}},
    };
    for (const Case& c : cases) {
        const auto stored = StoredMessageContent::decode(c.json);
        ASSERT_TRUE(stored.has_value()) << c.name;
        const MessageContent read = stored->toMessageContent();
        EXPECT_TRUE(read == c.expected) << c.name << ": " << describe(read);
    }
}

// One bad field or list entry makes decode return nothing at all, rather than content with that
// part missing.
TEST(StoredMessageTest, StrictReaderRejectsTheWholeRecord)
{
    // The base64 cases are near misses: "YWI" is "YWI=" without its padding, and "YQ==YWI=" is two
    // valid strings joined. In the line break case the raw literal holds a JSON escape, so the
    // JSON is valid and only the decoded image text is wrong.
    const std::vector<std::pair<const char*, QByteArray>> cases = {
        {"empty bytes", ""},
        {"not JSON", "{\"text\":"},
        {"array at top level", "[]"},
        {"string at top level", "\"text\""},
        {"text of wrong type", R"({"text":5})"},
        {"reasoning of wrong type", R"({"reasoning":false})"},
        {"tool calls not an array", R"({"toolCalls":{}})"},
        {"tool call not an object", R"({"toolCalls":["c"]})"},
        {"tool call null entry", R"({"toolCalls":[null]})"},
        {"tool call missing name", R"({"toolCalls":[{"callID":"c","argumentsJSON":"{}"}]})"},
        {"tool call arguments nested, not text", R"({"toolCalls":[{"callID":"c","name":"n","argumentsJSON":{}}]})"},
        {"tool call null callID", R"({"toolCalls":[{"callID":null,"name":"n","argumentsJSON":"{}"}]})"},
        {"tool result without isError", R"({"toolResult":{"callID":"c","content":"x"}})"},
        {"tool result isError as string", R"({"toolResult":{"callID":"c","isError":"false","content":"x"}})"},
        {"tool result not an object", R"({"toolResult":"x"})"},
        {"image with bad characters", R"({"imageData":["YW*="]})"},
        {"image without padding", R"({"imageData":["YWI"]})"},
        {"image with a line break", R"({"imageData":["YWJj\nZGVm"]})"},
        {"image with padding inside", R"({"imageData":["YQ==YWI="]})"},
        {"image as a number", R"({"imageData":[12]})"},
        {"image null entry", R"({"imageData":[null]})"},
    };
    for (const auto& [name, json] : cases)
        EXPECT_EQ(StoredMessageContent::decode(json), std::nullopt) << name;
}

TEST(StoredMessageTest, RecordWithUnknownRoleOrBrokenContentReadsAsNothing)
{
    const auto content = StoredMessageContent::fromMessage(Message::make(Role::user, content::Text{"x"}));
    const QDateTime now = QDateTime::currentDateTime();
    // Role names match exactly, including upper and lower case: "User" is refused while "user" is
    // accepted below.
    EXPECT_FALSE(QMMessage::make("User", content, now, std::nullopt).toMessage().has_value());
    EXPECT_FALSE(QMMessage::make("", content, now, std::nullopt).toMessage().has_value());
    QMMessage broken = QMMessage::make("user", content, now, std::nullopt);
    // The role stays valid here, so only the empty content can make the conversion fail.
    broken.contentJSON.clear();
    EXPECT_FALSE(broken.toMessage().has_value());

    const QMMessage record = QMMessage::make("user", content, now, std::nullopt);
    // Each conversion makes a new id, so code that needs a stable one must convert once and keep
    // the message.
    EXPECT_NE(record.toMessage()->id, record.toMessage()->id);
    // A missing estimate stays missing and does not turn into 0.
    EXPECT_EQ(record.toMessage()->tokenEstimate, std::nullopt);
}

} // namespace
} // namespace qm
