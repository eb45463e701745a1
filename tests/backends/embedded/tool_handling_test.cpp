/*
 * Pins the helpers that describe tools to a model and tidy the calls it makes. One group checks
 * the tool text for the prompt byte by byte, and next to it the JSON spec for native tools, which
 * treats odd schemas differently. The other group covers names, the limit on how many calls of a
 * batch may run, and the arguments as JSON text. The batch limit looks risks up by canonical name,
 * so the name test and the limit test depend on the same rule.
 */
#include "backends/embedded/tool_handling.h"

#include <gtest/gtest.h>

namespace qm::OnDeviceTools {
namespace {

// The schema is taken as raw bytes, so tests can pass arrays, broken JSON or bytes that are not
// UTF-8.
AnyToolDefinition tool(const QString& name, const QString& description, const QByteArray& schema,
                       RiskLevel risk = RiskLevel::read)
{
    return AnyToolDefinition{name, description, risk, JSONSchema{schema}, {}};
}

TEST(ToolHandlingTest, TextPromptIsByteExact)
{
    EXPECT_TRUE(textToolPrompt({}).isEmpty());

    const QByteArray schema = R"({"type":"object","properties":{"path":{"type":"string"}}})";
    // The quotes and the tab in the description have to be escaped for the line to remain valid
    // JSON.
    const QString prompt = textToolPrompt({tool("list_directory", "List \"files\"\tnow", schema), tool("b", "d", "{}")});
    const QByteArray bytes = prompt.toUtf8();
    // In a raw string the backslashes are literal, so this expects the two characters \t and not a
    // tab. The wrapper has a space after its colons and commas, while the schema keeps its own
    // compact spacing because it is inserted as it stands.
    const QString firstLine = R"({"type": "function", "function": {"name": "list_directory", "description": "List \"files\"\tnow", "parameters": {"type":"object","properties":{"path":{"type":"string"}}}}})";
    const QString secondLine = R"({"type": "function", "function": {"name": "b", "description": "d", "parameters": {}}})";
    const QByteArray lines = (firstLine + "\n" + secondLine).toUtf8();
    const qsizetype at = bytes.indexOf(lines);
    // A failed search gives -1, which would make the two size checks below meaningless.
    ASSERT_GE(at, 0);
    // The fixed text takes 159 bytes before the tool lines and 725 after them, whatever the tools
    // are. These are UTF-8 bytes, so the dash in the closing part counts as three. Both numbers
    // change with the wording of the prompt.
    EXPECT_EQ(at, 159);
    EXPECT_EQ(bytes.size() - at - lines.size(), 725);
    EXPECT_TRUE(bytes.startsWith("# Tools\n\nYou may call one or more functions"));
    EXPECT_TRUE(bytes.endsWith("never wrap the <tool_call> block in markdown code fences."));
    EXPECT_TRUE(prompt.contains(QString::fromUtf8("then stop \u2014 do not narrate")));

    // Every line of the tool block is valid JSON.
    for (const QString& line : {firstLine, secondLine})
        EXPECT_TRUE(nlohmann::ordered_json::accept(line.toStdString())) << line.toStdString();
}

TEST(ToolHandlingTest, WholeTextPromptByteForByte)
{
    const QByteArray expected =
        "# Tools\n\nYou may call one or more functions to assist with the user query.\n\nYou are provided with function "
        "signatures within <tools></tools> XML tags:\n<tools>\n"
        R"({"type": "function", "function": {"name": "read_file", "description": "Reads a file.", "parameters": {"type":"object","required":["path"]}}})"
        "\n"
        R"({"type": "function", "function": {"name": "x\\y", "description": "line\nbreak \u0001", "parameters": [1, 2]}})"
        "\n</tools>\n\nFor each function call, return a json object with function name and arguments within "
        "<tool_call></tool_call> XML tags:\n<tool_call>\n{\"name\": <function-name>, \"arguments\": <args-json-object>}\n"
        "</tool_call>\n\nTo change an existing file, emit ONE edit_file call with the SMALLEST unique snippet: copy the "
        "exact text to replace into \"old_string\" (verbatim, with enough surrounding text to be unique) and the "
        "replacement into \"new_string\". Do NOT reproduce the whole file in your reply or inside a code block, and do "
        "NOT use write_file to rewrite an entire existing file. Emit exactly one <tool_call> and then stop \xe2\x80\x94 "
        "do not narrate a step-by-step plan first, and never wrap the <tool_call> block in markdown code fences.";
    const QString prompt = textToolPrompt({tool("read_file", "Reads a file.", R"({"type":"object","required":["path"]})"),
                                           tool("x\\y", "line\nbreak \x01", "[1, 2]")});
    EXPECT_EQ(prompt.toUtf8().toStdString(), expected.toStdString());
}

TEST(ToolHandlingTest, PromptLineInsertsNonUtf8SchemaAsEmptyObject)
{
    // The byte 0xff cannot occur in UTF-8, so the schema is replaced by {}. The two braces after
    // it close the function object and the line.
    EXPECT_TRUE(toolPromptLine(tool("t", "d", QByteArray("\xff", 1))).endsWith(R"("parameters": {}}})"));
}

TEST(ToolHandlingTest, ToolSpec)
{
    // The ordered JSON type keeps members in the order they were added, which is why the dump can
    // be compared as one string.
    const auto spec = toolSpec(tool("read_file", "Reads", R"({"type":"object","required":["path"],"x":true})"));
    EXPECT_EQ(spec.dump(), R"({"type":"function","function":{"name":"read_file","description":"Reads","parameters":{"type":"object","required":["path"],"x":true}}})");

    // An array, text that does not parse and an empty schema all become an empty object, because
    // the spec takes only an object as parameters.
    for (const QByteArray& schema : {QByteArray("[1,2]"), QByteArray("not json"), QByteArray()}) {
        const auto other = toolSpec(tool("t", "d", schema));
        EXPECT_EQ(other["function"]["parameters"], nlohmann::ordered_json::object()) << schema.toStdString();
    }
    // The prompt line still inserts an array schema unchanged.
    EXPECT_TRUE(toolPromptLine(tool("t", "d", "[1,2]")).endsWith(R"("parameters": [1,2]}})"));
}

// Case, hyphens and underscores are dropped, doubled ones too, so spellings a model mixes up lead
// to one key.
TEST(ToolHandlingTest, CanonicalNames)
{
    for (const char* name : {"read_file", "READ-FILE", "ReadFile", "read__file"})
        EXPECT_EQ(canonicalToolName(name), "readfile");
}

// The reads at the start of a batch are kept up to the first call that is not a known read. If the
// very first call is not one, it is kept alone.
TEST(ToolHandlingTest, LimitToolBatch)
{
    // The keys are canonical names, without underscores; a key such as "read_file" would not be
    // found.
    const QHash<QString, RiskLevel> risks = {
        {"readfile", RiskLevel::read},        {"searchfiles", RiskLevel::read}, {"listdirectory", RiskLevel::read},
        {"writefile", RiskLevel::write},      {"editfile", RiskLevel::write},   {"runcommand", RiskLevel::execute},
    };
    const auto call = [](const char* name) { return NamedCall{name, "{}"}; };
    struct Case {
        const char* name;
        QList<NamedCall> calls;
        QHash<QString, RiskLevel> risks;
        QList<NamedCall> expected;
    };
    // In the second row two reads are kept, the write ends the batch, and the read after it is
    // dropped as well. With no risks known every tool counts as unknown, so of two reads only the
    // first remains.
    const std::vector<Case> cases = {
        {"empty", {}, risks, {}},
        {"reads then a write stop at the write",
         {call("read_file"), call("search_files"), call("write_file"), call("read_file")}, risks,
         {call("read_file"), call("search_files")}},
        {"a command goes alone", {call("run_command"), call("read_file")}, risks, {call("run_command")}},
        {"an unknown tool goes alone", {call("fly"), call("read_file")}, risks, {call("fly")}},
        {"no risks known", {call("read_file"), call("read_file")}, {}, {call("read_file")}},
        {"names compared canonically", {call("Read-File"), call("LIST_DIRECTORY"), call("nope")}, risks,
         {call("Read-File"), call("LIST_DIRECTORY")}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(limitToolBatch(c.calls, c.risks), c.expected) << c.name;
}

TEST(ToolHandlingTest, ArgumentsJSONText)
{
    using J = nlohmann::ordered_json;
    // A JSON string is used as the argument text itself, and a blank one becomes {}. Objects and
    // arrays are written compactly in their own member order; a number or null gives {}.
    struct Case {
        J value;
        QString expected;
    };
    // J(R"(...)") makes a JSON string that holds the text, while J::parse makes the object or
    // array itself. The first and fourth rows thus reach the same kind of result from different
    // types.
    const std::vector<Case> cases = {
        {J(R"({"a":1})"), R"({"a":1})"},
        {J(" \n\t"), "{}"},
        {J(""), "{}"},
        {J::parse(R"({"path":"a/b","n":2})"), R"({"path":"a/b","n":2})"},
        {J::parse("[1,\"x\"]"), R"([1,"x"])"},
        {J(3), "{}"},
        {J(nullptr), "{}"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(argumentsJSONText(c.value), c.expected) << c.value.dump();
}

} // namespace
} // namespace qm::OnDeviceTools
