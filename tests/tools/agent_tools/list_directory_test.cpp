/*
 * Runs the directory listing tool on real folders and compares its text output exactly, covering
 * order, depth, hidden and noise entries, links, the size limit and odd names. Calls go through
 * qmtest::callTool() with JSON arguments and a project folder, which relative paths start from.
 * Most cases share the fixture's small tree; the others build their own folder, because their
 * names or sizes would disturb the expected listings. The last test also runs the search tool,
 * since both must write a name in the same way.
 */
#include "tool_test_support.h"

#include "tools/list_directory_tool.h"
#include "tools/search_files_tool.h"

#include <QFile>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm {
namespace {

using Json = nlohmann::ordered_json;

class ListDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The tree mixes hidden entries, noise (node_modules, build and dist, the last a plain
        // file here) and a branch deep enough to cross the default depth.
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
    // Order goes by code point: capitals come before small letters, and a.txt before ab because
    // "." is lower than "b". Folders are sorted among the files, not ahead of them.
    const QString topLevel = "README.md\nZeta.txt\na.txt\nab\nalpha.txt\nbuild/\ndist\nnode_modules/\nsrc/";
    struct Case {
        const char* name;
        Json args;
        QString expected;
    };
    // Depth counts from 0 at the listed folder. Without maxDepth, src/ is at 0, lib/ at 1, z/ at 2
    // and deep/ at 3, where the listing ends, so deeper/ is missing; maxDepth 10 brings it back.
    // The string "true" is not a boolean, so that case gives the flat listing.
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
    // The message repeats the path as the caller gave it, not the absolute one.
    EXPECT_EQ(result.content, "Path not found: missing");
    EXPECT_TRUE(result.callID.isEmpty());
}

TEST_F(ListDirectoryTest, SortsByCodePointWithEquivalentNamesTogether)
{
    qmtest::TempDir dir;
    // "é" precomposed and decomposed sort as the same text, after "z" and before "ö".
    for (const char* name : {"z", "\xC3\xB6", "e\xCC\x81x", "\xC3\xA9y", "E"})
        dir.write(QString::fromUtf8(name), "x");
    // Composed, the decomposed name is "éx" and sorts before "éy". Comparing the raw code points
    // would put its plain "e" before "z". The output keeps each name's own spelling, so only the
    // comparison may use a normalized form.
    const ToolResult result = qmtest::callTool(ListDirectoryTool::definition(), Json::object(), dir.path());
    EXPECT_EQ(result.content, QString::fromUtf8("E\nz\ne\xCC\x81x\n\xC3\xA9y\n\xC3\xB6"));
}

TEST_F(ListDirectoryTest, FolderLinksAreShownButNeverEntered)
{
    // A link back to the root would loop forever if followed.
    ASSERT_EQ(::symlink(".", QFile::encodeName(m_dir.filePath("src/loop")).constData()), 0);
    // A link without a target must still be listed, and without a slash, since it leads to no
    // folder.
    ASSERT_EQ(::symlink("nowhere", QFile::encodeName(m_dir.filePath("src/dangling")).constData()), 0);
    // Depth 50 leaves room for a followed link to show itself as loop/ entries inside loop/.
    const ToolResult result = list({{"path", "src"}, {"recursive", true}, {"maxDepth", 50}});
    EXPECT_EQ(result.content,
              "dangling\nlib/\nlib/a.js\nlib/z/\nlib/z/deep/\nlib/z/deep/deeper/\nlib/z/deep/deeper/file.txt\nloop/\n"
              "m.js\nmain.js");
}

TEST(ListDirectoryLimitTest, ListingsStopAtOneMegabyte)
{
    // 4,500 names of 250 characters: a listing of over 1 MB, flat or recursive.
    qmtest::TempDir dir;
    // Five digits and 245 letters make 250 characters, 251 with the line feed; 4,500 such lines
    // are 1,129,500 characters, above the 1,048,576 of 1 MB. The recursive listing adds "wide/" to
    // each.
    const QString padding(245, QLatin1Char('n'));
    dir.write("wide/.hidden", "makes the folder");
    for (int i = 0; i < 4500; ++i) {
        QFile file(dir.filePath(QStringLiteral("wide/%1").arg(i, 5, 10, QLatin1Char('0')) + padding));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    dir.write("zz.txt", "after the wide folder");
    const QString note = "\n\n[Listing stopped at 1 MB. List a subfolder, or use a smaller maxDepth, to see more.]";
    struct Case {
        const char* name;
        Json args;
        QString firstLine;
    };
    const std::vector<Case> cases = {
        {"flat", {{"path", "wide"}}, "00000" + padding},
        {"recursive", {{"recursive", true}}, "wide/"},
    };
    for (const Case& c : cases) {
        const ToolResult result = qmtest::callTool(ListDirectoryTool::definition(), c.args, dir.path());
        EXPECT_FALSE(result.isError) << c.name;
        ASSERT_TRUE(result.content.endsWith(note)) << c.name;
        // The note is cut off first, so that only listed entries are counted.
        const QStringList lines = result.content.chopped(note.size()).split('\n');
        EXPECT_EQ(lines.first(), c.firstLine) << c.name;
        // About 4,177 lines of 251 characters fit into 1 MB, or 4,096 of 256 in the recursive
        // case; both lie between the two bounds.
        EXPECT_GT(lines.size(), 4000) << c.name;
        EXPECT_LT(lines.size(), 4500) << c.name;
        // The extra 400 characters leave room for the note and for one line that crosses the
        // limit.
        EXPECT_LE(result.content.size(), 1024 * 1024 + 400) << c.name;
        // In the recursive case this shows that reaching the limit ends the whole walk, not just
        // the folder being listed.
        EXPECT_FALSE(result.content.contains("zz.txt")) << c.name;
    }
}

// Names that hold a line feed, another control character or bytes that are not UTF-8 are shown
// quoted with escapes, so one name is always one line and never looks like another name.
TEST(ToolNameEscapingTest, OddNamesCannotPassForOtherLines)
{
    qmtest::TempDir dir;
    // Made from the raw bytes: Qt's name decoding would turn the stray byte into U+FFFD.
    ASSERT_EQ(::mkdir(QFile::encodeName(dir.path() + "/").append("we\x01ird").constData(), 0700), 0);
    for (const char* name : {"two\nlines.txt", "bad\xff.txt", "ok.txt", "we\x01ird/in \"quotes\".txt"}) {
        const QByteArray path = QFile::encodeName(dir.path() + "/").append(name);
        // O_EXCL makes the open fail if the name is already there, so each entry is known to be a
        // new file.
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0) << name;
        ASSERT_EQ(::write(fd, "hit\n", 4), 4);
        ::close(fd);
    }
    // Sorting uses the real names, not the quoted forms: a leading quote mark would otherwise put
    // every escaped name before ok.txt.
    const QString escapedFiles = "\"bad\\xFF.txt\"\nok.txt\n\"two\\nlines.txt\"";
    struct Case {
        const char* name;
        const AnyToolDefinition& tool;
        Json args;
        QString expected;
    };
    // A path is quoted as a whole, with the folder slash or the ":1:" of a hit outside the quotes.
    // Quote marks inside a quoted name get a backslash, so the closing one stays recognizable.
    const std::vector<Case> cases = {
        {"flat listing", ListDirectoryTool::definition(), Json::object(), escapedFiles + "\n\"we\\x01ird\"/"},
        {"recursive listing", ListDirectoryTool::definition(), {{"recursive", true}},
         escapedFiles + "\n\"we\\x01ird\"/\n\"we\\x01ird/in \\\"quotes\\\".txt\""},
        {"search hits", SearchFilesTool::definition(), {{"query", "hit"}},
         "\"bad\\xFF.txt\":1: hit\nok.txt:1: hit\n\"two\\nlines.txt\":1: hit\n\"we\\x01ird/in \\\"quotes\\\".txt\":1: hit"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(qmtest::callTool(c.tool, c.args, dir.path()).content, c.expected) << c.name;
}

} // namespace
} // namespace qm
