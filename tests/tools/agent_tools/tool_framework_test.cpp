/*
 * Checks what the built-in agent tools share: how a path argument is joined to the project folder,
 * what the tool list announces, and how raw JSON argument bytes are decoded or refused. Most tests
 * are tables of cases run in a loop. Expected texts are spelled out in full, so a changed word in
 * a description, schema or error message needs the same change in its row here. Refused arguments
 * go through a tool's invoke, accepted ones through ToolArguments directly, and no test needs a
 * real project folder.
 */
#include "tool_test_support.h"

#include "tools/builtin_tools.h"
#include "tools/edit_file_tool.h"
#include "tools/list_directory_tool.h"
#include "tools/read_file_tool.h"
#include "tools/run_command_tool.h"
#include "tools/search_files_tool.h"
#include "tools/tool_framework.h"
#include "tools/write_file_tool.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

using qmtest::str;

// The join is textual: an absolute path ignores the root, anything else goes after one slash, and
// dot components are left for the file system to resolve. Code that compares results as strings
// therefore sees /proj/. and /proj as different.
TEST(ResolveToolPathTest, AbsoluteUnchangedOthersAppended)
{
    struct Case {
        const char* name;
        QString path;
        QString root;
        QString expected;
    };
    // The last two rows are the edges of the slash rule: a root already ending in a slash gets
    // none added (/ and src give /src), and an empty path adds neither slash nor name.
    const std::vector<Case> cases = {
        {"absolute path unchanged", "/etc/hosts", "/proj", "/etc/hosts"},
        {"relative appended", "src/app.js", "/proj", "/proj/src/app.js"},
        {"dot appended, not normalised", ".", "/proj", "/proj/."},
        {"parent components kept", "../x", "/proj", "/proj/../x"},
        {"root slash not doubled", "src", "/", "/src"},
        {"empty names the root", "", "/proj", "/proj"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(resolveToolPath(c.path, c.root), c.expected) << c.name;
}

// Tools are compared by position, so inserting or moving one in the registry fails this test even
// when its name and risk are right.
TEST(ToolDefinitionsTest, SixInRegistryOrderWithNamesAndRisks)
{
    const QList<AnyToolDefinition> tools = builtInToolDefinitions();
    const std::vector<std::pair<QString, RiskLevel>> expected = {
        {"read_file", RiskLevel::read},         {"write_file", RiskLevel::write},
        {"edit_file", RiskLevel::write},        {"list_directory", RiskLevel::read},
        {"search_files", RiskLevel::read},      {"run_command", RiskLevel::execute},
    };
    // Stops the test on a size mismatch, since the loop indexes expected by the position in tools
    // and a longer list would read past its end.
    ASSERT_EQ(tools.size(), qsizetype(expected.size()));
    for (qsizetype i = 0; i < tools.size(); ++i) {
        EXPECT_EQ(tools[i].name, expected[std::size_t(i)].first);
        EXPECT_EQ(tools[i].riskLevel, expected[std::size_t(i)].second) << str(tools[i].name);
        EXPECT_TRUE(bool(tools[i].invoke));
    }
    // Made once: the same object every time.
    EXPECT_EQ(&ReadFileTool::definition(), &ReadFileTool::definition());
}

// Both texts must match exactly, the schema as raw bytes, so a reordered key or an added space
// fails although the JSON would mean the same.
TEST(ToolDefinitionsTest, DescriptionsAndSchemasAreExact)
{
    struct Case {
        // A reference, so no definition is copied; it stays valid because definition() hands out
        // one lasting object, as the test above checks for read_file.
        const AnyToolDefinition& tool;
        QString description;
        QByteArray schema;
    };
    const std::vector<Case> cases = {
        {ListDirectoryTool::definition(),
         "List files and directories at a path (defaults to \".\" = the project root). Set recursive:true for a "
         "subtree (max depth 3 unless overridden). Skips hidden files and common noise (.git, node_modules, .build).",
         R"({"type":"object","properties":{"path":{"type":"string","description":"Project-relative path. Use \".\" for the project root."},"recursive":{"type":"boolean"},"maxDepth":{"type":"integer"}},"required":[]})"},
        {ReadFileTool::definition(),
         "Read the contents of a file. Optionally restrict to a line range (1-based). Returns the text.",
         R"({"type":"object","properties":{"path":{"type":"string","description":"Absolute or project-relative path."},"startLine":{"type":"integer","description":"First line to read (1-based)."},"endLine":{"type":"integer","description":"Last line to read (1-based, inclusive)."}},"required":["path"]})"},
        {SearchFilesTool::definition(),
         "Search file contents for a string or regex pattern. Returns matching file paths, line numbers, and "
         "surrounding text.",
         R"({"type":"object","properties":{"query":{"type":"string","description":"Search string or regex."},"path":{"type":"string","description":"Directory to search. Defaults to project root."},"filePattern":{"type":"string","description":"Glob pattern e.g. *.swift"},"caseSensitive":{"type":"boolean"},"maxResults":{"type":"integer","description":"Cap results. Default 50."}},"required":["query"]})"},
        {RunCommandTool::definition(),
         "Run a shell command in the project directory. Requires user approval. Common uses: swift build, swift "
         "test, npm run, git status. Do not use for destructive operations.",
         R"({"type":"object","properties":{"command":{"type":"string","description":"Shell command to run."},"workingDirectory":{"type":"string","description":"Subdirectory to run in (relative to project root)."},"timeoutSeconds":{"type":"integer","description":"Max runtime. Default 60."}},"required":["command"]})"},
        {WriteFileTool::definition(),
         "Write text to a file, replacing its entire contents. A diff is shown before the write is applied.",
         R"({"type":"object","properties":{"path":{"type":"string","description":"Absolute or project-relative path."},"content":{"type":"string","description":"Full new content of the file."}},"required":["path","content"]})"},
        {EditFileTool::definition(),
         QString::fromUtf8("Make a targeted edit by replacing an exact snippet of text. Copy the text to change "
                           "verbatim into old_string (it must appear EXACTLY once unless replace_all is set) and the "
                           "replacement into new_string. Strongly preferred over write_file for changing an existing "
                           "file \xE2\x80\x94 only the changed snippet is sent, not the whole file."),
         R"({"type":"object","properties":{"path":{"type":"string","description":"Absolute or project-relative path."},"old_string":{"type":"string","description":"Exact existing text to replace, copied verbatim (with indentation). Include enough surrounding context to be unique."},"new_string":{"type":"string","description":"Replacement text."},"replace_all":{"type":"boolean","description":"Replace every occurrence instead of requiring a unique match. Default false."}},"required":["path","old_string","new_string"]})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.tool.description, c.description) << str(c.tool.name);
        EXPECT_EQ(c.tool.schema.raw, c.schema) << str(c.tool.name);
    }
}

// Every tool but list_directory throws on arguments that do not decode.
TEST(ToolArgumentsTest, DecodingFailuresThrow)
{
    struct Case {
        const char* name;
        const AnyToolDefinition& tool;
        // Raw bytes rather than a JSON value, since some rows are not valid JSON or carry bytes
        // after the object that a parsed value would lose.
        QByteArray arguments;
        std::string message;
    };
    // Arrays with an embedded NUL pass their length explicitly, because the constructor would
    // otherwise stop at the NUL: 18 bytes of object and the NUL make 19; 26 bytes, the NUL and 12
    // more make 39. Changing such a text means recounting. 9223372036854775808 is one more than
    // the largest qint64, and 3000 arrays lie far past the limit of 64 levels, whose exact edge
    // the next test checks.
    const std::vector<Case> cases = {
        {"not JSON", ReadFileTool::definition(), "{path:", "Invalid arguments for read_file: expected one JSON object."},
        {"an array", ReadFileTool::definition(), "[1]", "Invalid arguments for read_file: expected one JSON object."},
        {"missing path", ReadFileTool::definition(), "{}",
         "Invalid arguments for read_file: the key \"path\" is required."},
        {"null required key", ReadFileTool::definition(), R"({"path":null})",
         "Invalid arguments for read_file: the key \"path\" is required."},
        {"integer as text", ReadFileTool::definition(), R"({"path":"a","startLine":"3"})",
         "Invalid arguments for read_file: \"startLine\" must be an integer."},
        {"fractional integer", ReadFileTool::definition(), R"({"path":"a","startLine":3.5})",
         "Invalid arguments for read_file: \"startLine\" must be an integer."},
        {"integer past 64 bits", ReadFileTool::definition(), R"({"path":"a","endLine":9223372036854775808})",
         "Invalid arguments for read_file: \"endLine\" must be an integer."},
        {"path as number", WriteFileTool::definition(), R"({"path":1,"content":"x"})",
         "Invalid arguments for write_file: \"path\" must be a string."},
        {"missing content", WriteFileTool::definition(), R"({"path":"a"})",
         "Invalid arguments for write_file: the key \"content\" is required."},
        {"replace_all as text", EditFileTool::definition(),
         R"({"path":"a","old_string":"x","new_string":"y","replace_all":"true"})",
         "Invalid arguments for edit_file: \"replace_all\" must be a Boolean (true or false)."},
        {"missing new_string", EditFileTool::definition(), R"({"path":"a","old_string":"x"})",
         "Invalid arguments for edit_file: the key \"new_string\" is required."},
        {"missing query", SearchFilesTool::definition(), R"({"path":"."})",
         "Invalid arguments for search_files: the key \"query\" is required."},
        {"caseSensitive as number", SearchFilesTool::definition(), R"({"query":"a","caseSensitive":1})",
         "Invalid arguments for search_files: \"caseSensitive\" must be a Boolean (true or false)."},
        {"timeout as text", RunCommandTool::definition(), R"({"command":"true","timeoutSeconds":"5"})",
         "Invalid arguments for run_command: \"timeoutSeconds\" must be an integer."},
        // The system would cut these at the NUL, running or reading something other than asked.
        {"NUL in a path", ReadFileTool::definition(), R"({"path":"a.txt\u0000.html"})",
         "Invalid arguments for read_file: \"path\" must not contain a NUL character."},
        {"NUL in a command", RunCommandTool::definition(), R"({"command":"true\u0000; echo more"})",
         "Invalid arguments for run_command: \"command\" must not contain a NUL character."},
        {"invalid UTF-8", RunCommandTool::definition(), "{\"command\":\"\xff\"}",
         "Invalid arguments for run_command: expected one JSON object."},
        // The JSON reader stops at a raw NUL byte, the approval card's reader refuses it: the
        // card would show no command while the command ran.
        {"NUL after the object", RunCommandTool::definition(), QByteArray("{\"command\":\"true\"}\0", 19),
         "Invalid arguments for run_command: expected one JSON object."},
        {"NUL before other bytes", WriteFileTool::definition(),
         QByteArray("{\"path\":\"a\",\"content\":\"x\"}\0{\"path\":\"b\"}", 39),
         "Invalid arguments for write_file: expected one JSON object."},
        // Deeper than the approval card can read: the card would show no command at all.
        {"nested too deeply", RunCommandTool::definition(),
         "{\"command\":\"true\",\"pad\":" + QByteArray(3000, '[') + QByteArray(3000, ']') + "}",
         "Invalid arguments for run_command: values are nested more than 64 levels deep."},
    };
    // The project folder does not exist, so the decoding error has to surface before the tool
    // tries the disk or starts a command.
    for (const Case& c : cases) {
        try {
            qmtest::callToolRaw(c.tool, c.arguments, "/nonexistent-project");
            // Reached when the call returned normally; without it a tool that accepted bad
            // arguments would pass unnoticed. An exception of another type is not caught here and
            // fails the test by itself.
            ADD_FAILURE() << c.name << ": no error thrown";
        } catch (const ToolError& error) {
            EXPECT_EQ(error.what(), c.message) << c.name;
        }
    }
}

// The accepting side of the decoder, tested without a tool. 4.0 has one integer reading and
// becomes 4, while 3.5 in the table above has none and is refused.
TEST(ToolArgumentsTest, LenientWhereHarmless)
{
    // Unknown keys are ignored, null is absent and a whole float is an integer.
    const ToolArguments args = ToolArguments::parse(
        R"({"path":"a","extra":[1,2],"startLine":null,"endLine":4.0,"neg":-9223372036854775808})", "read_file");
    EXPECT_EQ(args.requiredString("path"), "a");
    // The key is present but null, and reads like an absent one; for a required key the same null
    // throws instead.
    EXPECT_EQ(args.optionalInteger("startLine"), std::nullopt);
    EXPECT_EQ(args.optionalInteger("endLine"), 4);
    // The lowest qint64 must come through exactly; reading it as a positive number and negating
    // would fail, since 9223372036854775808 does not fit.
    EXPECT_EQ(args.optionalInteger("neg"), std::numeric_limits<qint64>::min());

    // Nesting up to the limit (the object and 63 arrays in it) is still one readable object.
    const ToolArguments nested =
        ToolArguments::parse("{\"path\":\"b\",\"pad\":" + QByteArray(63, '[') + QByteArray(63, ']') + "}", "read_file");
    // A 64th array would make 65 levels and be refused, so this fixes the limit as inclusive.
    EXPECT_EQ(nested.requiredString("path"), "b");
}

} // namespace
} // namespace qm
