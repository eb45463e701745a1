#include "tool_test_support.h"

#include "tools/deep_folders.h"
#include "tools/directory_entries.h"
#include "tools/edit_file_tool.h"
#include "tools/list_directory_tool.h"
#include "tools/read_file_tool.h"
#include "tools/run_command_tool.h"
#include "tools/search_files_tool.h"
#include "tools/write_file_tool.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace qm {
namespace {

using Json = nlohmann::ordered_json;

// A chain of 3,000 folders with a link back to its top 40 levels down: the recursive tools stop
// at the depth limit with a note, on a thread whose stack is small, and never follow the link.
TEST(DeepWalksTest, ChainsDeeperThanTheLimitEndWithANote)
{
    const qmtest::FolderChain chain(3000, 40, 20);
    ASSERT_TRUE(chain.ok());
    const QString near = QStringLiteral("d/").repeated(20) + QStringLiteral("near.txt");
    struct Case {
        const char* name;
        const AnyToolDefinition& tool;
        Json arguments;
        QString present; // a text the result holds
        QString note;
    };
    const std::vector<Case> cases = {
        {"list_directory", ListDirectoryTool::definition(), {{"path", "."}, {"recursive", true}, {"maxDepth", 100000}},
         near, QStringLiteral("levels deep were not entered")},
        {"search_files", SearchFilesTool::definition(), {{"query", "needle"}}, near + QStringLiteral(":1: needle"),
         QStringLiteral("levels deep were not searched")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ToolResult result;
        qmtest::runOnSmallStack([&] { result = qmtest::callTool(c.tool, c.arguments, chain.top()); });
        EXPECT_FALSE(result.isError);
        EXPECT_TRUE(result.content.contains(c.present)) << result.content.left(300).toStdString();
        EXPECT_TRUE(result.content.contains(c.note));
        EXPECT_TRUE(result.content.contains(QString::number(kMaxFolderDepth)));
        EXPECT_FALSE(result.content.contains(QStringLiteral("bottom.txt")));
        EXPECT_FALSE(result.content.contains(QStringLiteral("up/d"))) << "the link back up was followed";
    }
}

// The project folder vanished while a session runs: every tool says so, and nothing is made in
// its place (writing a file must not make the project folder again).
TEST(DeepWalksTest, ToolsRefuseAVanishedProjectFolder)
{
    qmtest::TempDir dir;
    const QString project = dir.filePath("project");
    dir.write("project/a.txt", "old\n");
    ASSERT_TRUE(QDir().rename(project, dir.filePath("moved")));
    struct Case {
        const AnyToolDefinition& tool;
        Json arguments;
    };
    const std::vector<Case> cases = {
        {ReadFileTool::definition(), {{"path", "a.txt"}}},
        {WriteFileTool::definition(), {{"path", "src/new.txt"}, {"content", "x"}}},
        {WriteFileTool::definition(), {{"path", project.toStdString() + "/b.txt"}, {"content", "x"}}},
        {EditFileTool::definition(), {{"path", "a.txt"}, {"old_string", "old"}, {"new_string", "new"}}},
        {ListDirectoryTool::definition(), {{"path", "."}}},
        {SearchFilesTool::definition(), {{"query", "old"}}},
        {RunCommandTool::definition(), {{"command", "touch made-by-command"}}},
    };
    for (const bool replacedByFile : {false, true}) {
        if (replacedByFile)
            dir.write("project", "a file now");
        for (const Case& c : cases) {
            SCOPED_TRACE(c.arguments.dump() + (replacedByFile ? " (a file in its place)" : ""));
            const ToolResult result = qmtest::callTool(c.tool, c.arguments, project);
            EXPECT_TRUE(result.isError);
            EXPECT_TRUE(result.content.startsWith(QStringLiteral("The project folder %1 is gone").arg(project)))
                << result.content.toStdString();
            EXPECT_EQ(QFileInfo(project).isDir(), false);
        }
    }
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList({"moved", "project"}));
    EXPECT_EQ(QDir(dir.filePath("moved")).entryList(QDir::Files), QStringList{"a.txt"});
    EXPECT_EQ(qmtest::TempDir::read(dir.filePath("moved/a.txt")), "old\n");
}

// Absolute paths outside the project still work while the project folder is gone.
TEST(DeepWalksTest, PathsOutsideAVanishedProjectStillWork)
{
    qmtest::TempDir dir;
    const QString outside = dir.write("outside/notes.txt", "kept\n");
    const ToolResult result =
        qmtest::callTool(ReadFileTool::definition(), {{"path", outside.toStdString()}}, dir.filePath("gone"));
    EXPECT_FALSE(result.isError) << result.content.toStdString();
    EXPECT_TRUE(result.content.contains(QStringLiteral("kept")));
}

} // namespace
} // namespace qm
