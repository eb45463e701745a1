/*
 * Checks how tool calls are picked out of a model's reply in three notations: JSON, XML-like tags
 * and Gemma's own syntax. One table of replies and expected events is run twice, once with the
 * whole reply and once byte by byte, so both ways of feeding the parser must agree. Further tests
 * pin down when text may be released while streaming, how the notation is chosen from a chat
 * template, and that calls written by the real Gemma template can be read back. Throughout, a
 * block that is not a well-formed call must come out as text with its tags intact.
 */
#include "runtime/text/template/chat_template.h"
#include "runtime/text/toolcalls/tool_call_parser.h"
#include "runtime/text/toolcalls/xml_call.h"
#include "test_data.h"

#include <gtest/gtest.h>

using namespace qm::runtime;
using Json = nlohmann::ordered_json;

namespace {

// The XML notation writes all values as plain text, so the parser needs these schemas to tell the
// number 42 from the string "42". The list mixes the two accepted shapes, a description wrapped in
// "function" and a bare one, and has types given as a list, such as integer or null.
const Json kTools = Json::parse(R"([
  {"type": "function", "function": {"name": "edit", "parameters": {"type": "object", "properties": {
     "path": {"type": "string"}, "line": {"type": "integer"}, "ratio": {"type": "number"},
     "force": {"type": "boolean"}, "options": {"type": "object"}, "files": {"type": "array"},
     "note": {"type": ["string", "null"]}, "limit": {"type": ["integer", "null"]}}}}},
  {"name": "bare", "parameters": {"properties": {"count": {"type": "integer"}}}}
])");

// Returns the variant type so that text and calls can stand side by side in the expected lists.
ToolCallEvent text(std::string s)
{
    return TextPiece{std::move(s)};
}

ToolCallEvent call(std::string name, std::string arguments)
{
    return ParsedToolCall{std::move(name), std::move(arguments)};
}

// The output is a complete reply, and the expected events have neighbouring text joined into one
// piece, the form both table tests compare against.
struct Case {
    const char* name;
    ToolCallFormat format;
    std::string output;
    std::vector<ToolCallEvent> expected;
};

// Flattens events into one string, so a failed comparison prints something readable. Arguments are
// compared as raw text, not as JSON values, which makes spacing and number spelling count: 1e2
// must not turn into 100.
std::string describe(const std::vector<ToolCallEvent>& events)
{
    std::string out;
    for (const auto& event : events) {
        if (const auto* piece = std::get_if<TextPiece>(&event))
            out += "text[" + piece->text + "] ";
        else
            out += "call[" + std::get<ParsedToolCall>(event).name + " " + std::get<ParsedToolCall>(event).arguments + "] ";
    }
    return out;
}

// In the JSON notation an object given as arguments keeps its bytes, double spaces included, while
// one written inside a string is unwrapped, so "{\"k\": 1}" yields {"k": 1}. Missing arguments
// become {}. A missing name, a list as arguments or a missing closing tag turns the block into
// text, joined with the prose around it. A tag mentioned in prose must not swallow a real call
// that follows it.
const std::vector<Case>& cases()
{
    // In the XML notation the line break next to each parameter tag is dropped and inner ones are
    // kept. A value that does not fit its type stays a string, so "ten" for an integer is kept,
    // and so does a value without a schema: count is 3 for the tool bare but "3" for the unknown
    // nope. In the Gemma notation strings are enclosed in <|"|>, so braces, quotes and even the
    // closing tag inside them are content, and bare words other than true, false, null and None
    // spoil the call.
    static const std::vector<Case> table = {
        {"json: one call, arguments kept byte for byte", ToolCallFormat::Json,
         "<tool_call>\n{\"name\": \"edit\", \"arguments\": {\"path\":  \"a.txt\",\"line\":1e2}}\n</tool_call>",
         {call("edit", "{\"path\":  \"a.txt\",\"line\":1e2}")}},
        {"json: several calls split by prose", ToolCallFormat::Json,
         "First.\n<tool_call>\n{\"name\": \"a\", \"arguments\": {}}\n</tool_call>\nThen <tool_call>{\"name\": \"b\", "
         "\"arguments\": {\"x\": [1, {\"y\": \"}\"}]}}</tool_call> done",
         {text("First.\n"), call("a", "{}"), text("\nThen "), call("b", "{\"x\": [1, {\"y\": \"}\"}]}"), text(" done")}},
        {"json: arguments written as a string", ToolCallFormat::Json,
         "<tool_call>{\"name\": \"a\", \"arguments\": \"{\\\"k\\\": 1}\"}</tool_call>", {call("a", "{\"k\": 1}")}},
        {"json: missing arguments become an empty object", ToolCallFormat::Json,
         "<tool_call>{\"name\": \"a\"}</tool_call>", {call("a", "{}")}},
        {"json: invalid JSON stays text", ToolCallFormat::Json,
         "x <tool_call>{\"name\": \"a\", \"arguments\": {</tool_call> y",
         {text("x <tool_call>{\"name\": \"a\", \"arguments\": {</tool_call> y")}},
        {"json: no name stays text", ToolCallFormat::Json, "<tool_call>{\"arguments\": {}}</tool_call>",
         {text("<tool_call>{\"arguments\": {}}</tool_call>")}},
        {"json: arguments that are not an object stay text", ToolCallFormat::Json,
         "<tool_call>{\"name\": \"a\", \"arguments\": [1]}</tool_call>",
         {text("<tool_call>{\"name\": \"a\", \"arguments\": [1]}</tool_call>")}},
        {"json: a repeated arguments member: the last one counts, as JSON readers take it", ToolCallFormat::Json,
         "<tool_call>{\"name\": \"a\", \"arguments\": \"{\\\"k\\\": 1}\", \"arguments\": {\"m\": 2}}</tool_call>"
         "<tool_call>{\"name\": \"b\", \"arguments\": {\"k\": 1}, \"arguments\": {\"m\": 2}}</tool_call>",
         {call("a", "{\"m\": 2}"), call("b", "{\"m\": 2}")}},
        {"json: unterminated call stays text", ToolCallFormat::Json, "ok <tool_call>{\"name\": \"a\"}",
         {text("ok <tool_call>{\"name\": \"a\"}")}},
        {"json: lookalike tag is text", ToolCallFormat::Json, "<tool_calls> and <tool_call",
         {text("<tool_calls> and <tool_call")}},
        {"json: a tag in prose is text, a later call still counts", ToolCallFormat::Json,
         "Wrap calls in <tool_call> tags: <tool_call>{\"name\": \"a\"}</tool_call> ok",
         {text("Wrap calls in <tool_call> tags: "), call("a", "{}"), text(" ok")}},
        {"json: text after the object makes a closed block text", ToolCallFormat::Json,
         "<tool_call>{\"name\": \"a\"} then</tool_call><tool_call> {\"name\": \"b\"}\n</tool_call>",
         {text("<tool_call>{\"name\": \"a\"} then</tool_call>"), call("b", "{}")}},
        {"xml: one call with schema types", ToolCallFormat::Xml,
         "<tool_call>\n<function=edit>\n<parameter=path>\nsrc/a b.txt\n</parameter>\n<parameter=line>\n42\n</parameter>\n"
         "<parameter=ratio>\n-0.5e3\n</parameter>\n<parameter=force>\nTrue\n</parameter>\n"
         "<parameter=options>\n{\"a\": [1, 2]}\n</parameter>\n<parameter=files>\n['x', \"y\", None, True]\n</parameter>\n"
         "</function>\n</tool_call>",
         {call("edit", "{\"path\": \"src/a b.txt\", \"line\": 42, \"ratio\": -0.5e3, \"force\": true, \"options\": {\"a\": [1, "
                       "2]}, \"files\": [\"x\",\"y\",null,true]}")}},
        {"xml: values that do not fit the type stay strings", ToolCallFormat::Xml,
         "<tool_call><function=edit><parameter=line>\nten\n</parameter><parameter=force>\nyes\n</parameter>"
         "<parameter=options>\n[1]\n</parameter><parameter=ratio>\n1.2.3\n</parameter></function></tool_call>",
         {call("edit", "{\"line\": \"ten\", \"force\": \"yes\", \"options\": \"[1]\", \"ratio\": \"1.2.3\"}")}},
        {"xml: multi-line string keeps inner newlines and quotes", ToolCallFormat::Xml,
         "<tool_call>\n<function=edit>\n<parameter=path>\nline \"1\"\n\n\tline 2\\\n</parameter>\n</function>\n</tool_call>",
         {call("edit", "{\"path\": \"line \\\"1\\\"\\n\\n\\tline 2\\\\\"}")}},
        {"xml: null, nullable types and unknown parameters", ToolCallFormat::Xml,
         "<tool_call><function=edit><parameter=note>\nnull\n</parameter><parameter=limit>\n7\n</parameter>"
         "<parameter=extra>\n5\n</parameter></function></tool_call>",
         {call("edit", "{\"note\": \"null\", \"limit\": 7, \"extra\": \"5\"}")}},
        {"xml: bare tool description and unknown tool", ToolCallFormat::Xml,
         "<tool_call><function=bare><parameter=count>3</parameter></function></tool_call>"
         "<tool_call><function=nope><parameter=count>3</parameter></function></tool_call>",
         {call("bare", "{\"count\": 3}"), call("nope", "{\"count\": \"3\"}")}},
        {"xml: several calls split by prose, and no parameters", ToolCallFormat::Xml,
         "I will look.\n\n<tool_call>\n<function=a>\n</function>\n</tool_call>\nAnd\n<tool_call>\n<function=b>\n"
         "<parameter=x>\n1\n</parameter>\n</function>\n</tool_call>",
         {text("I will look.\n\n"), call("a", "{}"), text("\nAnd\n"), call("b", "{\"x\": \"1\"}")}},
        {"xml: missing closing parameter tag ends at the next one", ToolCallFormat::Xml,
         "<tool_call><function=edit><parameter=path>\na\n<parameter=line>\n2\n</function></tool_call>",
         {call("edit", "{\"path\": \"a\", \"line\": 2}")}},
        {"xml: a tag in prose is text, a later call still counts", ToolCallFormat::Xml,
         "<tool_call> wraps <tool_call>\n<function=a>\n</function>\n</tool_call>",
         {text("<tool_call> wraps "), call("a", "{}")}},
        {"xml: missing function stays text", ToolCallFormat::Xml, "<tool_call>{\"name\": \"a\"}</tool_call>",
         {text("<tool_call>{\"name\": \"a\"}</tool_call>")}},
        {"xml: unclosed function stays text", ToolCallFormat::Xml,
         "<tool_call><function=a><parameter=x>1</parameter></tool_call>",
         {text("<tool_call><function=a><parameter=x>1</parameter></tool_call>")}},
        {"xml: stray text inside the call stays text", ToolCallFormat::Xml,
         "<tool_call><function=a>oops<parameter=x>1</parameter></function></tool_call>",
         {text("<tool_call><function=a>oops<parameter=x>1</parameter></function></tool_call>")}},
        {"gemma: one call as the chat template writes it", ToolCallFormat::Gemma,
         "<|tool_call>call:read_file{path:<|\"|>src/main.cpp<|\"|>,start_line:10}<tool_call|>",
         {call("read_file", "{\"path\": \"src/main.cpp\", \"start_line\": 10}")}},
        {"gemma: every value kind; strings keep delimiters, quotes and the closing tag", ToolCallFormat::Gemma,
         "Let me run it.\n<|tool_call>call:run_command{args:[<|\"|>-v<|\"|>,3,true,None,[]],"
         "command:<|\"|>ls \"my dir\" {a:1}, b\n<tool_call|><|\"|>,env:{<|\"|>name<|\"|>:<|\"|>LANG<|\"|>,on:false},"
         "timeout-seconds:2.5,big:-1e+20,nothing:null,empty:{}}<tool_call|>",
         {text("Let me run it.\n"),
          call("run_command", "{\"args\": [\"-v\", 3, true, null, []], \"command\": \"ls \\\"my dir\\\" {a:1}, "
                              "b\\n<tool_call|>\", \"env\": {\"name\": \"LANG\", \"on\": false}, \"timeout-seconds\": "
                              "2.5, \"big\": -1e+20, \"nothing\": null, \"empty\": {}}")}},
        {"gemma: consecutive calls, no arguments, spaces between items", ToolCallFormat::Gemma,
         "<|tool_call>call:a{}<tool_call|><|tool_call>call:b{ x : 1 , y:[ 2 , 3 ] }<tool_call|> done",
         {call("a", "{}"), call("b", "{\"x\": 1, \"y\": [2, 3]}"), text(" done")}},
        {"gemma: malformed calls stay text", ToolCallFormat::Gemma,
         "<|tool_call>call:a{path:<|\"|>x}<tool_call|>|<|tool_call>a{x:1}<tool_call|>|<|tool_call>call:a{x:word}<tool_call|>"
         "|<|tool_call>call:a{x:1,}<tool_call|>|<|tool_call>call:a{x:1} more<tool_call|>|<|tool_call>call:{x:1}<tool_call|>"
         "|<|tool_call>call:a{:1}<tool_call|>|<|tool_call>call:a b{}<tool_call|>",
         {text("<|tool_call>call:a{path:<|\"|>x}<tool_call|>|<|tool_call>a{x:1}<tool_call|>|<|tool_call>call:a{x:word}"
               "<tool_call|>|<|tool_call>call:a{x:1,}<tool_call|>|<|tool_call>call:a{x:1} more<tool_call|>"
               "|<|tool_call>call:{x:1}<tool_call|>|<|tool_call>call:a{:1}<tool_call|>|<|tool_call>call:a b{}<tool_call|>")}},
        {"gemma: a tag in prose is text, a later call still counts", ToolCallFormat::Gemma,
         "<|tool_call> is the tag. <|tool_call>call:a{x:<|\"|>}<|\"|>}<tool_call|>",
         {text("<|tool_call> is the tag. "), call("a", "{\"x\": \"}\"}")}},
        {"gemma: nesting too deep stays text", ToolCallFormat::Gemma,
         "<|tool_call>call:a{x:" + std::string(150, '[') + std::string(150, ']') + "}<tool_call|>",
         {text("<|tool_call>call:a{x:" + std::string(150, '[') + std::string(150, ']') + "}<tool_call|>")}},
        {"gemma: unterminated call and other formats' tags stay text", ToolCallFormat::Gemma,
         "<tool_call>{\"name\": \"a\"}</tool_call> <|tool_call>call:a{x:1}",
         {text("<tool_call>{\"name\": \"a\"}</tool_call> <|tool_call>call:a{x:1}")}},
    };
    return table;
}

} // namespace

TEST(ToolCallParser, WholeOutputs)
{
    // Here the parser sees each reply in one piece, which gives the baseline for the streamed run
    // below.
    for (const auto& c : cases())
        EXPECT_EQ(describe(ToolCallParser::parse(c.format, kTools, c.output)), describe(c.expected)) << c.name;
}

// Fed one byte at a time, the same events come out (text pieces merged), and no text that
// belongs to a call ever leaks out before the call is complete.
TEST(ToolCallParser, StreamedByteByByteGivesTheSameEvents)
{
    for (const auto& c : cases()) {
        // A parser carries held text from one feed to the next, so each case needs a new one.
        ToolCallParser parser(c.format, kTools);
        std::vector<ToolCallEvent> events;
        // Feeding single bytes breaks prose into many small pieces, so a text piece is appended to
        // the previous event if that is text too. Calls are always pushed separately; two calls in
        // a row stay two events, and text after a call starts a new piece.
        const auto add = [&](std::vector<ToolCallEvent> batch) {
            for (auto& event : batch) {
                if (auto* piece = std::get_if<TextPiece>(&event); piece && !events.empty()
                    && std::holds_alternative<TextPiece>(events.back()))
                    std::get<TextPiece>(events.back()).text += piece->text;
                else
                    events.push_back(std::move(event));
            }
        };
        // The view points at the loop variable, which is gone after this step, so the parser has
        // to copy whatever it holds back.
        for (const char ch : c.output)
            add(parser.feed(std::string_view(&ch, 1)));
        // Releases what is still held. The unterminated call in the table appears as text only
        // through this step.
        add(parser.finish());
        EXPECT_EQ(describe(events), describe(c.expected)) << c.name;
    }
}

TEST(ToolCallParser, HoldsBackOnlyWhatMayStartACall)
{
    ToolCallParser parser(ToolCallFormat::Json);
    // "<tool" could be the start of the opening tag, so only the text before it may go out.
    EXPECT_EQ(describe(parser.feed("Hello <tool")), describe({text("Hello ")}));
    // "<toolbox" can no longer become the tag, so the held part and the new letters are released
    // together.
    EXPECT_EQ(describe(parser.feed("box")), describe({text("<toolbox")}));
    // The space in front of the tag is ordinary text and leaves at once; from the tag on,
    // everything is held.
    EXPECT_EQ(describe(parser.feed(" <tool_call>{\"name\"")), describe({text(" ")}));
    // The call comes out only now that its closing tag is complete, and the missing arguments read
    // as {}.
    EXPECT_EQ(describe(parser.feed(": \"f\"}</tool_call>")), describe({call("f", "{}")}));
    EXPECT_TRUE(parser.finish().empty());
}

// A block that can no longer become a call (the tag in prose, or text after the object when
// the model never closes the call) streams on instead of holding the rest of the reply back.
TEST(ToolCallParser, ABlockThatCannotBeACallIsNotHeldBack)
{
    // The pieces are fed in order, so where they are cut is part of each case.
    struct Stream {
        const char* name;
        ToolCallFormat format;
        std::vector<std::string> pieces;
    };
    const std::vector<Stream> streams = {
        {"json: the tag in prose", ToolCallFormat::Json, {"Use <tool_call>", " tags to call tools. ", "More."}},
        {"json: text after the object, never closed", ToolCallFormat::Json,
         {"<tool_call>\n{\"name\": \"a\", \"arguments\": {\"p\": \"} <\"}}", "\n", "I will", " wait."}},
        {"xml: no function", ToolCallFormat::Xml, {"<tool_call>", "I am not sure.", " Next."}},
        {"gemma: text after the object, a closing tag inside its string", ToolCallFormat::Gemma,
         {"<|tool_call>call:a{x:<|\"", "|>}<tool_call|><|", "\"|>}", " and more", "."}},
    };
    for (const Stream& stream : streams) {
        ToolCallParser parser(stream.format, kTools);
        std::string seen;
        std::string written;
        for (const std::string& piece : stream.pieces) {
            written += piece;
            for (const auto& event : parser.feed(piece)) {
                // Stops the test at once if a call turns up, since the next line can read only a
                // text piece.
                ASSERT_TRUE(std::holds_alternative<TextPiece>(event)) << stream.name;
                seen += std::get<TextPiece>(event).text;
            }
        }
        // Compared before finish is called, so all the text must already have been released by the
        // feeds, in order and without loss or repetition. The empty finish then shows that nothing
        // was left behind.
        EXPECT_EQ(seen, written) << stream.name;
        EXPECT_TRUE(parser.finish().empty()) << stream.name;
    }

    // A block that may still become a call is held, and one still open at the end is text.
    ToolCallParser open(ToolCallFormat::Json);
    // Whitespace and the beginning of a closing tag may follow the object in a valid call, so
    // nothing is released yet. When the reply ends there, the block comes back as text exactly as
    // written.
    EXPECT_TRUE(open.feed("<tool_call>\n{\"name\": \"a\", \"arguments\": {\"p\": 1}} \n</tool_").empty());
    EXPECT_EQ(describe(open.finish()),
              describe({text("<tool_call>\n{\"name\": \"a\", \"arguments\": {\"p\": 1}} \n</tool_")}));
}

TEST(ToolCallParser, FormatFollowsTheChatTemplate)
{
    // This template and the next both contain <tool_call>, so the tag alone does not decide; what
    // follows it does, a <function= element here and a JSON object there.
    EXPECT_EQ(toolCallFormatFor("...<tool_call>\n<function=example_function_name>..."), ToolCallFormat::Xml);
    EXPECT_EQ(toolCallFormatFor("...<tool_call>\n{\"name\": <function-name>, ..."), ToolCallFormat::Json);
    EXPECT_EQ(toolCallFormatFor(qm::test::readDataFile("templates/gemma-4-31B-it.jinja")), ToolCallFormat::Gemma);
}

TEST(ToolCallParser, PythonLiterals)
{
    // Single quotes become double quotes, the tuple becomes a list, True, False and None take
    // their JSON names, and the escaped apostrophe in 'it\'s' loses its backslash. The result is
    // written without spaces.
    EXPECT_EQ(pythonLiteralToJson("{'a': (1, 2.5), \"b\": [True, False, None], 'c': 'it\\'s'}"),
              std::optional<std::string>(R"({"a":[1,2.5],"b":[true,false,null],"c":"it's"})"));
    // Input that is not one complete literal gives no value instead of a partial one. That covers
    // a list left open, a function call, which is code and not data, and a run of 200 opening
    // brackets.
    EXPECT_EQ(pythonLiteralToJson("[1, 2"), std::nullopt);
    EXPECT_EQ(pythonLiteralToJson("os.system('x')"), std::nullopt);
    EXPECT_EQ(pythonLiteralToJson(std::string(200, '[')), std::nullopt);
}

// Calls the real Gemma template writes into the history read back as the same calls: names and
// arguments (as JSON values) survive the round trip; arguments given as text are not the model's
// syntax and stay text.
TEST(ToolCallParser, GemmaReadsBackWhatItsTemplateWrites)
{
    const ChatTemplate gemma = ChatTemplate::fromSource(qm::test::readDataFile("templates/gemma-4-31B-it.jinja"),
                                                        std::string("<bos>"), std::string("<eos>"));
    const Json setup = qm::test::readDataJson("templates/conversations.json");
    // Counts calls over all conversations, so the check at the end fails if the test data ever
    // holds none and the loop has compared nothing.
    std::size_t roundTripped = 0;
    for (const auto& conversation : setup["conversations"]) {
        if (conversation["messages"].empty())
            continue;
        // Collects, in message order, the calls whose arguments are an object. Those with
        // arguments given as text are left out because the parser is expected to leave them as
        // text, so they must not count on either side.
        std::vector<ParsedToolCall> expected;
        for (const auto& message : conversation["messages"])
            for (const auto& toolCall : message.value("tool_calls", Json::array()))
                if (toolCall["function"]["arguments"].is_object())
                    expected.push_back({toolCall["function"]["name"], toolCall["function"]["arguments"].dump()});
        // Conversations without tools or extra values fall back to a null and an empty object, so
        // they can be rendered the same way.
        const std::string prompt = gemma.render(conversation["messages"], conversation.value("tools", Json()), false,
                                                conversation.value("extra", Json::object()));
        // The whole rendered prompt is parsed, other messages included, and only calls are kept.
        // No tool schemas are passed: the Gemma notation marks strings with delimiters, so value
        // types can be read from the text itself.
        std::vector<ParsedToolCall> found;
        for (auto& event : ToolCallParser::parse(ToolCallFormat::Gemma, nullptr, prompt))
            if (auto* parsed = std::get_if<ParsedToolCall>(&event))
                found.push_back({parsed->name, nlohmann::json::parse(parsed->arguments).dump()});
        // Must stop here on a mismatch, because the loop below uses the index of a found call to
        // read the expected one.
        ASSERT_EQ(found.size(), expected.size()) << conversation["name"];
        roundTripped += found.size();
        for (std::size_t i = 0; i < found.size(); ++i) {
            EXPECT_EQ(found[i].name, expected[i].name) << conversation["name"];
            // Parsing into nlohmann::json, which sorts object keys, makes the comparison ignore
            // member order: {"b":1,"a":2} equals {"a":2,"b":1}. The ordered type used elsewhere in
            // these tests would treat them as different.
            EXPECT_EQ(nlohmann::json::parse(found[i].arguments), nlohmann::json::parse(expected[i].arguments))
                << conversation["name"];
        }
    }
    EXPECT_GT(roundTripped, 0u);
}
