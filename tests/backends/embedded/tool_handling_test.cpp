#include "backends/embedded/tool_handling.h"

#include <gtest/gtest.h>

namespace qm::OnDeviceTools {
namespace {

AnyToolDefinition tool(const QString& name, const QString& description, const QByteArray& schema,
                       RiskLevel risk = RiskLevel::read)
{
    return AnyToolDefinition{name, description, risk, JSONSchema{schema}, {}};
}

TEST(ToolHandlingTest, TextPromptIsByteExact)
{
    EXPECT_TRUE(textToolPrompt({}).isEmpty());

    const QByteArray schema = R"({"type":"object","properties":{"path":{"type":"string"}}})";
    const QString prompt = textToolPrompt({tool("list_directory", "List \"files\"\tnow", schema), tool("b", "d", "{}")});
    const QByteArray bytes = prompt.toUtf8();
    const QString firstLine = R"({"type": "function", "function": {"name": "list_directory", "description": "List \"files\"\tnow", "parameters": {"type":"object","properties":{"path":{"type":"string"}}}}})";
    const QString secondLine = R"({"type": "function", "function": {"name": "b", "description": "d", "parameters": {}}})";
    const QByteArray lines = (firstLine + "\n" + secondLine).toUtf8();
    const qsizetype at = bytes.indexOf(lines);
    ASSERT_GE(at, 0);
    EXPECT_EQ(at, 159);
    EXPECT_EQ(bytes.size() - at - lines.size(), 725);
    EXPECT_TRUE(bytes.startsWith("# Tools\n\nYou may call one or more functions"));
    EXPECT_TRUE(bytes.endsWith("never wrap the <tool_call> block in markdown code fences."));
    EXPECT_TRUE(prompt.contains(QString::fromUtf8("then stop \u2014 do not narrate")));

    // Every line of the tool block is valid JSON.
    for (const QString& line : {firstLine, secondLine})
        EXPECT_TRUE(nlohmann::ordered_json::accept(line.toStdString())) << line.toStdString();
}

TEST(ToolHandlingTest, PromptLineInsertsNonUtf8SchemaAsEmptyObject)
{
    EXPECT_TRUE(toolPromptLine(tool("t", "d", QByteArray("\xff", 1))).endsWith(R"("parameters": {}}})"));
}

TEST(ToolHandlingTest, ToolSpec)
{
    const auto spec = toolSpec(tool("read_file", "Reads", R"({"type":"object","required":["path"],"x":true})"));
    EXPECT_EQ(spec.dump(), R"({"type":"function","function":{"name":"read_file","description":"Reads","parameters":{"type":"object","required":["path"],"x":true}}})");

    for (const QByteArray& schema : {QByteArray("[1,2]"), QByteArray("not json"), QByteArray()}) {
        const auto other = toolSpec(tool("t", "d", schema));
        EXPECT_EQ(other["function"]["parameters"], nlohmann::ordered_json::object()) << schema.toStdString();
    }
    // The prompt line still inserts an array schema unchanged.
    EXPECT_TRUE(toolPromptLine(tool("t", "d", "[1,2]")).endsWith(R"("parameters": [1,2]}})"));
}

TEST(ToolHandlingTest, CanonicalNames)
{
    for (const char* name : {"read_file", "READ-FILE", "ReadFile", "read__file"})
        EXPECT_EQ(canonicalToolName(name), "readfile");
}

TEST(ToolHandlingTest, LimitToolBatch)
{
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
    struct Case {
        J value;
        QString expected;
    };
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
