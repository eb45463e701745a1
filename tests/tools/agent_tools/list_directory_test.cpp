#include "tool_test_support.h"

#include "tools/list_directory_tool.h"

#include <QFile>

#include <gtest/gtest.h>

#include <unistd.h>

namespace qm {
namespace {

using Json = nlohmann::ordered_json;

class ListDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* file : {"README.md", "Zeta.txt", "alpha.txt", "ab", "a.txt", ".env", ".git/HEAD",
                                 "node_modules/x/index.js", "build/out.o", "dist", "src/main.js", "src/lib/a.js",
                                 "src/lib/z/deep/deeper/file.txt", "src/m.js", "src/.hidden"})
            m_dir.write(file, "x");
    }

    ToolResult list(const Json& args) { return qmtest::callTool(ListDirectoryTool::definition(), args, m_dir.path()); }

    qmtest::TempDir m_dir;
};

TEST_F(ListDirectoryTest, ListingsAsTable)
{
    const QString topLevel = "README.md\nZeta.txt\na.txt\nab\nalpha.txt\nbuild/\ndist\nnode_modules/\nsrc/";
    struct Case {
        const char* name;
        Json args;
        QString expected;
    };
    const std::vector<Case> cases = {
        {"no arguments: flat top level, noise shown, hidden not", Json::object(), topLevel},
        {"empty path is the project root", {{"path", ""}}, topLevel},
        {"undecodable arguments fall back to defaults", {{"recursive", "true"}}, topLevel},
        {"recursive skips noise, pre-order, relative paths",
         {{"recursive", true}},
         "README.md\nZeta.txt\na.txt\nab\nalpha.txt\nsrc/\nsrc/lib/\nsrc/lib/a.js\nsrc/lib/z/\nsrc/lib/z/deep/\n"
         "src/m.js\nsrc/main.js"},
        {"recursive of a subfolder is relative to it",
         {{"path", "src"}, {"recursive", true}, {"maxDepth", 10}},
         "lib/\nlib/a.js\nlib/z/\nlib/z/deep/\nlib/z/deep/deeper/\nlib/z/deep/deeper/file.txt\nm.js\nmain.js"},
        {"maxDepth 0 shows the top level only",
         {{"recursive", true}, {"maxDepth", 0}},
         "README.md\nZeta.txt\na.txt\nab\nalpha.txt\nsrc/"},
        {"negative maxDepth lists nothing", {{"recursive", true}, {"maxDepth", -1}}, ""},
        {"a file lists as empty", {{"path", "src/main.js"}}, ""},
    };
    for (const Case& c : cases) {
        const ToolResult result = list(c.args);
        EXPECT_FALSE(result.isError) << c.name;
        EXPECT_EQ(result.content, c.expected) << c.name;
    }
}

TEST_F(ListDirectoryTest, MissingPathIsAnError)
{
    const ToolResult result = list({{"path", "missing"}});
    EXPECT_TRUE(result.isError);
    EXPECT_EQ(result.content, "Path not found: missing");
    EXPECT_TRUE(result.callID.isEmpty());
}

TEST_F(ListDirectoryTest, SortsByCodePointWithEquivalentNamesTogether)
{
    qmtest::TempDir dir;
    // "é" precomposed and decomposed sort as the same text, after "z" and before "ö".
    for (const char* name : {"z", "\xC3\xB6", "e\xCC\x81x", "\xC3\xA9y", "E"})
        dir.write(QString::fromUtf8(name), "x");
    const ToolResult result = qmtest::callTool(ListDirectoryTool::definition(), Json::object(), dir.path());
    EXPECT_EQ(result.content, QString::fromUtf8("E\nz\ne\xCC\x81x\n\xC3\xA9y\n\xC3\xB6"));
}

TEST_F(ListDirectoryTest, FolderLinksAreShownButNeverEntered)
{
    // A link back to the root would loop forever if followed.
    ASSERT_EQ(::symlink(".", QFile::encodeName(m_dir.filePath("src/loop")).constData()), 0);
    ASSERT_EQ(::symlink("nowhere", QFile::encodeName(m_dir.filePath("src/dangling")).constData()), 0);
    const ToolResult result = list({{"path", "src"}, {"recursive", true}, {"maxDepth", 50}});
    EXPECT_EQ(result.content,
              "dangling\nlib/\nlib/a.js\nlib/z/\nlib/z/deep/\nlib/z/deep/deeper/\nlib/z/deep/deeper/file.txt\nloop/\n"
              "m.js\nmain.js");
}

} // namespace
} // namespace qm
