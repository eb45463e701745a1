/*
 * Pins down the JSON form of messages from both sides: values are written and read back, written
 * text is compared character by character, and hand-written JSON is read to see what is accepted
 * and which error is raised. The shared fixtures supply tool calls with awkward bytes and the text
 * shown on failure. Stored conversations depend on this form, so a changed expectation here means
 * that existing data may read differently. The tests keep no common state.
 */
#include "content_fixtures.h"

#include "model/message_json.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

using qmtest::describe;

Json parse(const char* text)
{
    return Json::parse(text);
}

TEST(MessageJsonTest, EveryContentCaseRoundTrips)
{
    // The explicit length keeps the two zero bytes at the end, which must survive the trip as
    // well.
    const QByteArray png("\x89PNG\r\n\x1a\n\0\0", 10);
    // Near-equal values sit side by side on purpose: a composite with no text and one with an
    // empty text must not turn into each other, and empty lists must stay lists.
    const std::vector<MessageContent> cases = {
        content::Text{"hello / world"},
        content::Text{""},
        content::UserInput{"look", {png, QByteArray()}},
        content::UserInput{"no images", {}},
        content::ToolCalls{{qmtest::readCall(), qmtest::oddCall(), qmtest::binaryCall()}},
        content::ToolCalls{{}},
        content::ToolResultContent{{"call_1", true, "Tool error: boom"}},
        content::Composite{"text", "reasoning", {qmtest::readCall()}},
        content::Composite{std::nullopt, std::nullopt, {}},
        content::Composite{QString(""), std::nullopt, {}},
        content::Notice{"Now using x"},
    };
    for (const MessageContent& content : cases) {
        const Json json = toJson(content);
        // Reading starts from the dumped text and not from the Json value, so escaping and byte
        // encoding take part in the round trip.
        const MessageContent back = messageContentFromJson(Json::parse(json.dump()));
        EXPECT_TRUE(back == content) << describe(content) << " came back as " << describe(back);
    }
}

TEST(MessageJsonTest, WrittenForm)
{
    struct Case {
        const char* name;
        MessageContent content;
        const char* json;
    };
    // Bytes are written as base64: "ab" gives YWI= and "{}" gives e30=. The whole dump is
    // compared, so the order of the keys counts too; text stands before imageData although it
    // sorts after it.
    const std::vector<Case> cases = {
        {"unlabelled payload under _0", content::Text{"hi"}, R"({"text":{"_0":"hi"}})"},
        {"notice", content::Notice{"n"}, R"({"notice":{"_0":"n"}})"},
        {"labelled payload", content::UserInput{"t", {"ab"}}, R"({"userInput":{"text":"t","imageData":["YWI="]}})"},
        {"composite leaves out empty optionals", content::Composite{}, R"({"composite":{"toolCalls":[]}})"},
        {"composite keeps present empty text", content::Composite{QString(""), "r", {}},
         R"({"composite":{"text":"","reasoning":"r","toolCalls":[]}})"},
        {"tool result", content::ToolResultContent{{"c", false, "ok"}},
         R"({"toolResult":{"_0":{"callID":"c","isError":false,"content":"ok"}}})"},
        {"tool call arguments as bytes", content::ToolCalls{{{"c", "n", "{}"}}},
         R"({"toolCalls":{"_0":[{"id":"c","name":"n","arguments":"e30="}]}})"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(toJson(c.content).dump(), c.json) << c.name;
}

TEST(MessageJsonTest, ReadingAcceptsWhatTheRulesAllow)
{
    struct Case {
        const char* name;
        const char* json;
        MessageContent expected;
    };
    // Unknown keys do not count towards the one case key, and keys inside a payload may come in
    // another order. For the optional fields of a composite, null reads the same as a missing key.
    const std::vector<Case> cases = {
        {"text with _0", R"({"text":{"_0":"s"}})", content::Text{"s"}},
        {"unknown key beside a case is ignored", R"({"notice":{"_0":"n"},"other":1})", content::Notice{"n"}},
        {"composite with only an empty call list", R"({"composite":{"toolCalls":[]}})", content::Composite{}},
        {"composite null text and reasoning", R"({"composite":{"text":null,"reasoning":null,"toolCalls":[]}})",
         content::Composite{}},
        {"extra keys inside the payload", R"({"toolResult":{"_0":{"content":"c","isError":true,"callID":"i","x":0}}})",
         content::ToolResultContent{{"i", true, "c"}}},
    };
    for (const Case& c : cases) {
        const MessageContent read = messageContentFromJson(parse(c.json));
        EXPECT_TRUE(read == c.expected) << c.name << ": " << describe(read);
    }
}

TEST(MessageJsonTest, ReadingFailures)
{
    using Kind = JsonDecodeError::Kind;
    struct Case {
        const char* name;
        const char* json;
        Kind kind;
        QString description; // empty: not checked
    };
    const QString keys = "Invalid number of keys found, expected one.";
    // The kind tells the causes apart: a missing key is keyNotFound, a null where a value is
    // needed is valueNotFound, and a string that is not strict base64 is dataCorrupted, so YWI
    // fails where YWI= is read. toolCalls is required even when a composite has text. Unknown keys
    // alone count as no case key at all.
    const std::vector<Case> cases = {
        {"empty object", "{}", Kind::typeMismatch, keys},
        {"two case keys", R"({"text":{"_0":"a"},"notice":{"_0":"b"}})", Kind::typeMismatch, keys},
        {"only unknown keys", R"({"other":{"_0":"a"}})", Kind::typeMismatch, keys},
        {"not an object", R"(["text"])", Kind::typeMismatch, {}},
        {"payload not an object", R"({"text":"plain"})", Kind::typeMismatch, {}},
        {"payload of wrong type", R"({"text":{"_0":5}})", Kind::typeMismatch, {}},
        {"payload null", R"({"notice":{"_0":null}})", Kind::valueNotFound, {}},
        {"composite without toolCalls", R"({"composite":{"text":"t"}})", Kind::keyNotFound, {}},
        {"composite text of wrong type", R"({"composite":{"text":1,"toolCalls":[]}})", Kind::typeMismatch, {}},
        {"tool result without isError", R"({"toolResult":{"_0":{"callID":"c","content":"x"}}})", Kind::keyNotFound, {}},
        {"tool call without arguments", R"({"toolCalls":{"_0":[{"id":"c","name":"n"}]}})", Kind::keyNotFound, {}},
        {"image not base64", R"({"userInput":{"text":"t","imageData":["@@@@"]}})", Kind::dataCorrupted, {}},
        {"image without padding", R"({"userInput":{"text":"t","imageData":["YWI"]}})", Kind::dataCorrupted, {}},
    };
    for (const Case& c : cases) {
        try {
            // The path passed in stands for the place of this value in an outer document; errors
            // must carry it as their first element.
            messageContentFromJson(parse(c.json), {"content"});
            ADD_FAILURE() << c.name << ": read without error";
        } catch (const JsonDecodeError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.name << ": " << error.what();
            EXPECT_EQ(error.codingPath().value(0), "content") << c.name;
            if (!c.description.isEmpty()) {
                EXPECT_EQ(error.description(), c.description) << c.name;
            }
        }
    }
}

TEST(MessageJsonTest, MessageRoundTripAndOptionalEstimate)
{
    Message message = Message::make(Role::assistant, content::Text{"hi"});
    Json json = toJson(message);
    // A missing estimate is left out of the object and not written as null.
    EXPECT_FALSE(json.contains("tokenEstimate"));
    EXPECT_EQ(json["role"], "assistant");

    message.tokenEstimate = 42;
    const Message back = messageFromJson(Json::parse(toJson(message).dump()));
    EXPECT_EQ(back.id, message.id);
    EXPECT_EQ(back.role, Role::assistant);
    // Exact equality means that the written form must keep the full precision of the timestamp.
    EXPECT_EQ(back.timestamp, message.timestamp);
    EXPECT_EQ(back.tokenEstimate, 42);
    EXPECT_TRUE(back.content == message.content);

    // The reader takes null for a missing estimate, although the writer does not produce it.
    json["tokenEstimate"] = nullptr;
    EXPECT_EQ(messageFromJson(json).tokenEstimate, std::nullopt);
}

TEST(MessageJsonTest, MessageRequiresItsKeys)
{
    const Json valid = toJson(Message::make(Role::user, content::Text{"x"}));
    // Each round starts from a fresh copy of the valid message, so exactly one key is missing and
    // the exception can be put down to it.
    for (const char* key : {"id", "role", "content", "timestamp"}) {
        Json broken = valid;
        broken.erase(key);
        EXPECT_THROW(messageFromJson(broken), JsonDecodeError) << key;
    }
    Json wrongRole = valid;
    // Role names are case-sensitive here as well, and an unknown one is an error, not a default
    // role.
    wrongRole["role"] = "User";
    EXPECT_THROW(messageFromJson(wrongRole), JsonDecodeError);
}

} // namespace
} // namespace qm
