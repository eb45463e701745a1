/*
 * Checks both directions of the wire format: requests, messages and tools written as JSON, and
 * model listings and stream events read back from it. The writing tests compare dumped text or key
 * order, so a changed order fails even where the values are equal. The reading tests pair accepted
 * bodies with ones that must throw DecodingError, and cover unknown keys, absent optional fields,
 * lone surrogates and nesting depth. One check also covers the message taken from an error body
 * that cannot be decoded.
 */
#include "backends/serve_error.h"
#include "backends/wire_format.h"

#include "backend_test_support.h"
#include "sample_conversation.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

using wire::Json;

Json parsed(const QByteArray& body)
{
    return Json::parse(body.toStdString());
}

// Returns the keys in the order the object holds them. The expectations are not alphabetical, so
// they hold only as long as Json keeps insertion order.
std::vector<std::string> keysOf(const Json& object)
{
    std::vector<std::string> keys;
    for (const auto& item : object.items())
        keys.push_back(item.key());
    return keys;
}

TEST(ChatRequestBodyTest, MatchesTheGoldenFileByteForByte)
{
    const QByteArray body = wire::chatRequestBody(test::sampleConversation(), test::sampleTools(), test::sampleConfig());
    // Only white space around the golden text is trimmed; spacing and key order inside it must
    // match exactly.
    EXPECT_EQ(body, test::testData("chat_request.json").trimmed());
}

TEST(ChatRequestBodyTest, PlainRequestHasOnlyTheAlwaysPresentKeys)
{
    GenerationConfig config;
    config.model = "m";
    // With no tools and only the model set, max_tokens, stop, tools and tool_choice are left out
    // altogether, not sent as null or empty. The 0.6 and 0.95 expected below are what an untouched
    // config sends.
    const Json body = parsed(wire::chatRequestBody({Message::make(Role::user, content::Text{"hi"})}, {}, config));
    EXPECT_EQ(keysOf(body), (std::vector<std::string>{"model", "stream", "stream_options", "temperature", "top_p",
                                                      "messages"}));
    EXPECT_EQ(body.dump(), R"({"model":"m","stream":true,"stream_options":{"include_usage":true},)"
                           R"("temperature":0.6,"top_p":0.95,"messages":[{"role":"user","content":"hi"}]})");
}

TEST(ChatRequestBodyTest, OptionalKeysFollowInOrder)
{
    GenerationConfig config;
    config.model = "m";
    config.maxTokens = 512;
    config.stop = {"x"};
    // An empty conversation still sends "messages" as an empty array, while one tool is enough to
    // add both "tools" and "tool_choice".
    const Json body = parsed(wire::chatRequestBody({}, {test::sampleTools().first()}, config));
    EXPECT_EQ(keysOf(body), (std::vector<std::string>{"model", "stream", "stream_options", "temperature", "top_p",
                                                      "messages", "max_tokens", "stop", "tools", "tool_choice"}));
    EXPECT_EQ(body["messages"], Json::array());
    EXPECT_EQ(body["max_tokens"], 512);
    EXPECT_EQ(body["stop"].dump(), R"(["x"])");
    EXPECT_EQ(body["tools"].size(), 1u);
    EXPECT_EQ(body["tool_choice"], "auto");
}

TEST(MessageJSONTest, EachContentCase)
{
    struct Case {
        const char* name;
        Message message;
        const char* json;
    };
    // The text part stays in front of the images even when it is empty. The bytes "ab" become YWI=
    // and the single byte 0xff becomes /w==; neither is a PNG, so the image/png label does not
    // depend on the data. An empty call list is left out for a Composite but written as [] for
    // ToolCalls. Reasoning, the notice's own text and isError are not sent, and a tool result
    // replaces the message's role with "tool".
    const Case cases[] = {
        {"user input without images is plain text", Message::make(Role::user, content::UserInput{"look", {}}),
         R"({"role":"user","content":"look"})"},
        {"empty text with two images gives three parts",
         Message::make(Role::user, content::UserInput{"", {QByteArray("ab"), QByteArray("\xff")}}),
         R"({"role":"user","content":[{"type":"text","text":""},)"
         R"({"type":"image_url","image_url":{"url":"data:image/png;base64,YWI="}},)"
         R"({"type":"image_url","image_url":{"url":"data:image/png;base64,/w=="}}]})"},
        {"composite without text has null content",
         Message::make(Role::assistant, content::Composite{std::nullopt, QString("thinking"),
                                                           {ToolCall{"a", "x", "{}"}, ToolCall{"b", "y", ""}}}),
         R"({"role":"assistant","content":null,"tool_calls":[)"
         R"({"id":"a","type":"function","function":{"name":"x","arguments":"{}"}},)"
         R"({"id":"b","type":"function","function":{"name":"y","arguments":""}}]})"},
        {"composite without calls has no tool_calls and no reasoning",
         Message::make(Role::assistant, content::Composite{QString("done"), QString("thinking"), {}}),
         R"({"role":"assistant","content":"done"})"},
        {"empty call list keeps an empty tool_calls", Message::make(Role::assistant, content::ToolCalls{{}}),
         R"({"role":"assistant","content":null,"tool_calls":[]})"},
        {"tool result always speaks as tool and never sends isError",
         Message::make(Role::user, content::ToolResultContent{ToolResult{"c1", true, "failed"}}),
         R"({"role":"tool","tool_call_id":"c1","content":"failed"})"},
        {"notice sends empty content", Message::make(Role::assistant, content::Notice{"switched"}),
         R"({"role":"assistant","content":""})"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(wire::messageJSON(c.message).dump(), c.json) << c.name;
}

TEST(ToolJSONTest, SchemaKeepsKeyOrderAndBrokenSchemaIsEmpty)
{
    const auto tools = test::sampleTools();
    const Json write = wire::toolJSON(tools[0]);
    // The dump has no spaces, so this equality needs the sample's raw schema to be compact as well
    // as in the same key order.
    EXPECT_EQ(write["function"]["parameters"].dump(), tools[0].schema.raw.toStdString());
    EXPECT_EQ(keysOf(write["function"]), (std::vector<std::string>{"name", "description", "parameters"}));
    // A schema that cannot be used still leaves a "parameters" object in place, so the tool is
    // sent without one rather than dropped.
    EXPECT_EQ(wire::toolJSON(tools[1])["function"]["parameters"].dump(), "{}");
}

TEST(ToolCallJSONTest, ArgumentsTravelAsRawText)
{
    // The space and the b-before-a order survive because the arguments are passed on as a string,
    // not parsed and written again.
    EXPECT_EQ(wire::toolCallJSON(ToolCall{"i", "n", R"({"b":1, "a":2})"})["function"]["arguments"],
              R"({"b":1, "a":2})");
    EXPECT_EQ(wire::toolCallJSON(ToolCall{"i", "n", ""})["function"]["arguments"], "");
    // The byte c3 opens a two-byte UTF-8 sequence that 28 cannot continue, and a JSON string
    // cannot carry that, so "{}" goes out instead. Empty arguments, in contrast, stay empty.
    EXPECT_EQ(wire::toolCallJSON(ToolCall{"i", "n", QByteArray("\xc3\x28", 2)})["function"]["arguments"], "{}");
}

TEST(DecodeModelsResponseTest, OptionalNullAndWrongTypes)
{
    // A null context_length reads the same as a missing one, but an empty capabilities list counts
    // as present: callers can tell "none" from "not stated".
    const auto models = wire::decodeModelsResponse(
        R"({"object":"list","data":[{"id":"m1","context_length":null,"owned_by":"x"},)"
        R"({"id":"m2","context_length":4096,"tags":["a"],"capabilities":[]}]})");
    ASSERT_EQ(models.data.size(), 2u);
    EXPECT_FALSE(models.data[0].contextLength);
    EXPECT_EQ(models.data[1].contextLength, 4096);
    EXPECT_TRUE(models.data[1].capabilities && models.data[1].capabilities->empty());

    // Optional fields may be absent but not of the wrong type: a number given as text or a 1 among
    // the tags fails the whole listing. "id" and "data" are required, and the top level must be an
    // object.
    const char* failing[] = {
        R"({"data":[{"id":"m","context_length":"4096"}]})",
        R"({"data":[{"displayName":"no id"}]})",
        R"({"models":[]})",
        R"({"data":[{"id":"m","tags":["a",1]}]})",
        R"([1,2])",
        R"(not json)",
    };
    for (const char* body : failing)
        EXPECT_THROW(wire::decodeModelsResponse(body), wire::DecodingError) << body;
}

// Unknown keys are skipped while parsing; every field beside them is still read.
TEST(DecodeModelsResponseTest, EveryFieldIsReadBesideUnknownKeys)
{
    // Two decoys sit under skipped keys: a "data" inside "extra" and an "id" inside "owned_by".
    // Taking either for the real field would change the list or overwrite "m".
    const auto models = wire::decodeModelsResponse(
        R"({"object":"list","extra":{"data":[1]},"data":[{"id":"m","object":"model","owned_by":{"id":"x"},)"
        R"("displayName":"M","family":"f","publisher":"p","parameterCount":7,"downloadSizeBytes":8,)"
        R"("context_length":9,"quantization":"q","format":"mlx","huggingFaceRepo":"o/m","tags":["t"],)"
        R"("blurb":"b","capabilities":["tools"]}]})");
    ASSERT_EQ(models.data.size(), 1u);
    const wire::ServeModel& m = models.data[0];
    EXPECT_EQ(m.id, "m");
    EXPECT_EQ(m.displayName, "M");
    EXPECT_EQ(m.family, "f");
    EXPECT_EQ(m.publisher, "p");
    EXPECT_EQ(m.parameterCount, 7);
    EXPECT_EQ(m.downloadSizeBytes, 8);
    EXPECT_EQ(m.contextLength, 9);
    EXPECT_EQ(m.quantization, "q");
    EXPECT_EQ(m.format, "mlx");
    EXPECT_EQ(m.huggingFaceRepo, "o/m");
    EXPECT_EQ(m.tags, std::vector<std::string>{"t"});
    EXPECT_EQ(m.blurb, "b");
    EXPECT_EQ(m.capabilities, std::vector<std::string>{"tools"});
}

TEST(DecodeSSEChunkTest, EveryFieldIsReadBesideUnknownKeys)
{
    // The decoys here are a "choices" under "timings" and a "content" under "logprobs", both
    // placed before the real ones, so skipping has to cover a whole nested value and not just its
    // key.
    const auto event = wire::decodeSSEChunk(
        R"({"id":"c","object":"chat.completion.chunk","timings":{"choices":[]},"choices":[{"index":0,)"
        R"("logprobs":{"content":[{"token":"x"}]},"delta":{"role":"assistant","content":"hi","reasoning":"r",)"
        R"("tool_calls":[{"index":2,"id":"k","type":"function","function":{"name":"n","arguments":"{}","x":1}}]},)"
        R"("finish_reason":"length"}],"usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":7}})");
    ASSERT_EQ(event.choices->size(), 1u);
    const wire::SSEChoice& choice = event.choices->at(0);
    EXPECT_EQ(choice.finishReason, "length");
    EXPECT_EQ(choice.delta.role, "assistant");
    EXPECT_EQ(choice.delta.content, "hi");
    ASSERT_EQ(choice.delta.toolCalls->size(), 1u);
    const wire::ToolCallDelta& call = choice.delta.toolCalls->at(0);
    EXPECT_EQ(call.index, 2);
    EXPECT_EQ(call.id, "k");
    EXPECT_EQ(call.function->name, "n");
    EXPECT_EQ(call.function->arguments, "{}");
    EXPECT_EQ(event.usage->promptTokens, 3);
    EXPECT_EQ(event.usage->completionTokens, 4);
    EXPECT_FALSE(event.error);
}

TEST(DecodeSSEChunkTest, RequiredAndOptionalFields)
{
    // An event with usage only has a "choices" that is present but empty, so code that takes the
    // first choice must check the size as well as the presence.
    const auto usageOnly =
        wire::decodeSSEChunk(R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":7}})");
    ASSERT_TRUE(usageOnly.choices);
    EXPECT_TRUE(usageOnly.choices->empty());
    ASSERT_TRUE(usageOnly.usage);
    EXPECT_EQ(usageOnly.usage->promptTokens, 3);
    EXPECT_EQ(usageOnly.usage->completionTokens, 4);

    EXPECT_FALSE(wire::decodeSSEChunk(R"({"choices":[{"delta":{}}],"usage":null})").usage);

    // A tool call needs nothing but its index; without a "function" key that field stays unset
    // instead of becoming an empty name and arguments.
    const auto typeOnly = wire::decodeSSEChunk(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"type":"function"}]}}]})");
    const auto& call = typeOnly.choices->at(0).delta.toolCalls->at(0);
    EXPECT_EQ(call.index, 0);
    EXPECT_FALSE(call.function);

    // Missing here are a choice's delta, a tool call's index and the completion_tokens of a usage;
    // then come content of the wrong type and a bad escape. In the raw string \xff stays four
    // characters, and JSON knows no \x escape.
    const char* failing[] = {
        R"({"choices":[{"finish_reason":"stop"}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"id":"x"}]}}]})",
        R"({"usage":{"prompt_tokens":3}})",
        R"({"choices":[{"delta":{"content":5}}]})",
        R"({"choices":[{"delta":{"content":"\xff"}}]})",
    };
    for (const char* payload : failing)
        EXPECT_THROW(wire::decodeSSEChunk(payload), wire::DecodingError) << payload;
}

// A lone surrogate escape (half of a pair cut between tokens) costs one character, not the event.
TEST(DecodeSSEChunkTest, EscapedLoneSurrogatesReadAsReplacementCharacters)
{
    const std::string fffd = "\xef\xbf\xbd";
    // U+1F600, which JSON escapes as the pair d83d de00: 0x10000 + (0x3d << 10) + 0x200.
    const std::string grinning = "\xf0\x9f\x98\x80";
    struct Case {
        const char* name;
        std::string escaped; // the content as the server writes it in JSON
        std::string text;    // what it reads as (UTF-8)
    };
    // Pairing goes from left to right: in d83d d83d de00 the first half has no partner and is
    // replaced, and the other two form the character. A backslash that is itself escaped uses up
    // its partner, so the "ud83d" after it is ordinary text.
    const Case cases[] = {
        {"a high surrogate alone", R"(a\ud83db)", "a" + fffd + "b"},
        {"a low surrogate alone", R"(a\ude00b)", "a" + fffd + "b"},
        {"a high surrogate at the end", R"(ab\uD83D)", "ab" + fffd},
        {"a low surrogate at the start", R"(\uDE00ab)", fffd + "ab"},
        {"the halves in the wrong order", R"(\ude00\ud83d)", fffd + fffd},
        {"a high surrogate before a complete pair", R"(\ud83d\ud83d\ude00)", fffd + grinning},
        {"an escaped backslash before u is no escape", R"(\\ud83d \ud83d)", "\\ud83d " + fffd},
        {"other escapes stay", R"(\"\n\u00e9\ud800)", "\"\n\xc3\xa9" + fffd},
    };
    for (const Case& c : cases) {
        // The same escaped text goes into the content and into the arguments, so the repair is
        // checked for both fields at once.
        const auto event = wire::decodeSSEChunk(R"({"choices":[{"delta":{"content":")" + c.escaped +
                                                R"(","tool_calls":[{"index":0,"function":{"arguments":")" +
                                                c.escaped + R"("}}]}}]})");
        const wire::SSEDelta& delta = event.choices->at(0).delta;
        EXPECT_EQ(delta.content, c.text) << c.name;
        EXPECT_EQ(delta.toolCalls->at(0).function->arguments, c.text) << c.name;
    }
    // A complete pair never needs the repair.
    EXPECT_EQ(wire::decodeSSEChunk(R"({"choices":[{"delta":{"content":"\ud83d\ude00"}}]})").choices->at(0).delta.content,
              grinning);
    // Names in a model listing too.
    EXPECT_EQ(wire::decodeModelsResponse(R"({"data":[{"id":"m","displayName":"x\udc00"}]})").data.at(0).displayName,
              "x" + fffd);
    // The repair never makes broken JSON readable.
    EXPECT_THROW(wire::decodeSSEChunk(R"({"choices":[{"delta":{"content":"\ud800}}]})"), wire::DecodingError);
}

// A line of brackets must not become gigabytes of nested values: nesting is bounded.
TEST(DecodeSSEChunkTest, NestingDeeperThanTheLimitFails)
{
    // Puts a valid choice in front of the brackets, so a failure can come only from the depth of
    // the value under the given key.
    const auto nested = [](const std::string& key, int depth) {
        return R"({"choices":[{"delta":{"content":"x"}}],")" + key + R"(":)" + std::string(std::size_t(depth), '[') +
               std::string(std::size_t(depth), ']') + "}";
    };
    // The top object is one level.
    EXPECT_NO_THROW(wire::decodeSSEChunk(nested("extra", wire::kMaxJsonDepth - 1)));
    // The object and kMaxJsonDepth brackets make one level too many, while one bracket fewer just
    // fits. The limit applies to a skipped key such as "extra" as well as to "error", which is
    // read.
    EXPECT_THROW(wire::decodeSSEChunk(nested("extra", wire::kMaxJsonDepth)), wire::DecodingError);
    EXPECT_THROW(wire::decodeSSEChunk(nested("error", 1 << 20)), wire::DecodingError);
    const std::string deepList = R"({"data":)" + std::string(1 << 20, '[');
    EXPECT_THROW(wire::decodeModelsResponse(deepList), wire::DecodingError);
    // A body that cannot be decoded is shown as it is, cut to 300 characters plus an ellipsis:
    // here the 8 characters of {"data": and 292 brackets.
    EXPECT_EQ(serverMessageOfBody(deepList), QString::fromStdString(deepList.substr(0, 300)) + QChar(0x2026));
}

TEST(DecodeSSEChunkTest, AnErrorIsAnObjectOrATextAndNothingElseIsRead)
{
    // Some servers send "error": null in every good event.
    for (const char* payload : {R"({"choices":[{"delta":{"content":"a"}}],"error":null})",
                                R"({"choices":[{"delta":{"content":"a"}}],"error":false})"}) {
        // Null and false both count as no error, so the choice beside them is still read.
        const auto event = wire::decodeSSEChunk(payload);
        EXPECT_FALSE(event.error) << payload;
        EXPECT_EQ(event.choices->size(), 1u) << payload;
    }
    // With an error present the rest is not even checked: the choice in the first payload has no
    // delta and would throw if it were read. Choices and usage stay unset, so a caller has to look
    // at the error first.
    for (const char* payload : {R"({"error":{"message":"m"},"choices":[{"finish_reason":"stop"}]})",
                                R"({"error":"m","usage":{"prompt_tokens":1,"completion_tokens":2}})"}) {
        const auto event = wire::decodeSSEChunk(payload);
        EXPECT_TRUE(event.error) << payload;
        EXPECT_FALSE(event.choices || event.usage) << payload;
    }
}

} // namespace
} // namespace qm
