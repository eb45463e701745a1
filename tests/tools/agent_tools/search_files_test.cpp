/*
 * Runs the text-search tool over small folder trees and compares its whole answer, one "path:line:
 * text" entry per hit, so order, numbering and trimming are checked together. The fixture plants a
 * shared tree before each of its tests; tests that need other contents build a separate folder, so
 * the shared files cannot add hits. Large files then check hits across read windows, cut lines and
 * the size limit. The last test calls the tool on a second thread, so that it can cancel the
 * search while it runs.
 */
#include "tool_test_support.h"

#include "tools/search_files_tool.h"

#include <QFile>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace qm {
namespace {

using Json = nlohmann::ordered_json;

class SearchFilesTest : public ::testing::Test {
protected:
    // The same "let x" text sits in folders that must be searched and in ones that must be
    // skipped, each with a different number, so a wrong hit shows which file it came from.
    void SetUp() override
    {
        m_dir.write("src/a.js", "const a = 1;\n\n    let x = 1\nHELLO world\n");
        // "axb" stands next to "a.b" because a query read as a regular expression would match both
        // lines.
        m_dir.write("src/lib/b.js", "let y = a.b;\nlet z = axb;\ncall(1)\n");
        m_dir.write("src/app.ts", "let x = 2\n");
        m_dir.write("node_modules/m/index.js", "let x = 3\n");
        m_dir.write(".git/config", "let x = 4\n");
        m_dir.write(".hidden/h.js", "let x = 5\n");
        m_dir.write("dist/bundle.js", "let x = 6\n");
        m_dir.write("build/out.js", "let x = 7\n");
        m_dir.write("five.txt", "m1\nm2\nm3\nm4\nm5\n");
        // This holds the text "let x" too, but its invalid UTF-8 must keep the whole file out of
        // the results.
        m_dir.write("bin.dat", "let x = \xff\xfe\n");
        m_dir.write("crlf.txt", "\tcrlf line\r\nnext\r\n");
        m_dir.write("bom.txt", "\xEF\xBB\xBF" "first\n");
        m_dir.write("spaces.txt", QString::fromUtf8("\u00A0\u2003nbsp text \t").toUtf8());
    }

    ToolResult search(const Json& args)
    {
        return qmtest::callTool(SearchFilesTool::definition(), args, m_dir.path());
    }

    qmtest::TempDir m_dir;
};

TEST_F(SearchFilesTest, ResultsAsTable)
{
    struct Case {
        const char* name;
        Json args;
        QString expected;
    };
    const std::vector<Case> cases = {
        {"hits in sorted walk order; dist and build searched; noise and hidden not",
         {{"query", "let x"}},
         "build/out.js:1: let x = 7\ndist/bundle.js:1: let x = 6\nsrc/a.js:3: let x = 1\nsrc/app.ts:1: let x = 2"},
        {"the query is literal: a.b", {{"query", "a.b"}}, "src/lib/b.js:1: let y = a.b;"},
        {"the query is literal: (", {{"query", "("}}, "src/lib/b.js:3: call(1)"},
        {"case-insensitive by default", {{"query", "hello"}}, "src/a.js:4: HELLO world"},
        {"case-sensitive when asked", {{"query", "hello"}, {"caseSensitive", true}}, "No matches found."},
        {"pattern applies to file names only", {{"query", "let"}, {"filePattern", "*.ts"}}, "src/app.ts:1: let x = 2"},
        {"limit keeps the first hits", {{"query", "m"}, {"maxResults", 2}, {"path", "."}, {"filePattern", "five*"}},
         "five.txt:1: m1\nfive.txt:2: m2"},
        {"limit 0 finds nothing", {{"query", "let"}, {"maxResults", 0}}, "No matches found."},
        {"negative limit finds nothing", {{"query", "let"}, {"maxResults", -3}}, "No matches found."},
        {"paths relative to the search folder", {{"query", "let z"}, {"path", "src"}}, "lib/b.js:2: let z = axb;"},
        {"missing folder", {{"query", "let"}, {"path", "nowhere"}}, "No matches found."},
        {"a file as the folder", {{"query", "let"}, {"path", "src/a.js"}}, "No matches found."},
        {"trims tabs and Unicode spaces but not carriage returns", {{"query", "crlf"}}, "crlf.txt:1: crlf line\r"},
        {"trims no-break and em spaces", {{"query", "nbsp"}}, "spaces.txt:1: nbsp text"},
        {"byte-order mark is not part of the first line", {{"query", "first"}}, "bom.txt:1: first"},
        {"a line feed in the query never matches", {{"query", "m1\nm2"}}, "No matches found."},
        {"absolute path", {{"query", "m5"}, {"path", m_dir.path().toStdString()}}, "five.txt:5: m5"},
    };
    for (const Case& c : cases) {
        const ToolResult result = search(c.args);
        EXPECT_FALSE(result.isError) << c.name;
        EXPECT_EQ(result.content, c.expected) << c.name;
    }
}

TEST_F(SearchFilesTest, EmptyQueryMatchesEveryPiece)
{
    // A folder of its own keeps the expected list short, as an empty query would match every line
    // of the shared tree. "a\nb\n" splits into three pieces, the last one empty but still
    // numbered.
    qmtest::TempDir dir;
    dir.write("f.txt", "a\nb\n");
    const ToolResult result = qmtest::callTool(SearchFilesTool::definition(), {{"query", ""}}, dir.path());
    EXPECT_EQ(result.content, "f.txt:1: a\nf.txt:2: b\nf.txt:3: ");
}

TEST_F(SearchFilesTest, FifoDeviceAndFolderLinksNeverHang)
{
    // No writer ever opens this pipe, so a search that opened it in blocking mode would stop here
    // for good.
    ASSERT_EQ(::mkfifo(QFile::encodeName(m_dir.filePath("src/pipe")).constData(), 0600), 0);
    // Reading this device never reaches an end, so the search has to look at what the link points
    // to before reading.
    ASSERT_EQ(::symlink("/dev/zero", QFile::encodeName(m_dir.filePath("src/zero")).constData()), 0);
    // This link leads back to the parent of src; entering it would walk src/up/src/up and so on,
    // repeating hits.
    ASSERT_EQ(::symlink("..", QFile::encodeName(m_dir.filePath("src/up")).constData()), 0);
    ASSERT_EQ(::symlink("a.js", QFile::encodeName(m_dir.filePath("src/link.js")).constData()), 0);
    const ToolResult result = search({{"query", "let x"}, {"path", "src"}});
    // The file link is read; the folder link is not entered.
    EXPECT_EQ(result.content, "a.js:3: let x = 1\napp.ts:1: let x = 2\nlink.js:3: let x = 1");
}

TEST_F(SearchFilesTest, LinesAcrossChunksAndLateInvalidBytes)
{
    qmtest::TempDir dir;
    // Hits far apart, one beyond the first megabyte, in a line longer than a chunk.
    QByteArray big = QByteArray("filler line\n").repeated(100000);
    big += "needle one\n";
    // The match lies three megabytes into its line, so the 2000 bytes shown for it do not contain
    // the query.
    big += QByteArray(3 << 20, 'y') + "needle long\n";
    // Without a closing line feed, this checks that the remainder at the end of the file is
    // searched as well.
    big += "last needle";
    dir.write("big.txt", big);
    // A file whose invalid byte comes after its hits is skipped whole.
    dir.write("late.txt", QByteArray("needle\n") + QByteArray("ok\n").repeated(1 << 19) + "\xff");
    const ToolResult result = qmtest::callTool(SearchFilesTool::definition(), {{"query", "needle"}}, dir.path());
    const QStringList lines = result.content.split('\n');
    // ASSERT is needed because the lines below index the list. A fourth entry would mean that
    // late.txt had given its early hit despite the bad byte at its end.
    ASSERT_EQ(lines.size(), 3) << qmtest::str(result.content.left(200));
    EXPECT_EQ(lines[0], "big.txt:100001: needle one");
    EXPECT_EQ(lines[1], "big.txt:100002: " + QString(2000, 'y') + QString::fromUtf8(" [\u2026 line cut at 2000 bytes]"));
    EXPECT_EQ(lines[2], "big.txt:100003: last needle");
}

// Files with enormous lines are searched in bounded memory: the line is found wherever its hit
// lies, even across the windows the line is read in, and shown cut; the result stays bounded.
TEST_F(SearchFilesTest, EnormousLinesAreSearchedInWindowsAndShownCut)
{
    qmtest::TempDir dir;
    const QString cut = QString::fromUtf8(" [\u2026 line cut at 2000 bytes]");
    QByteArray oneLine(40 << 20, 'x');
    // Six bytes replace six, so the size stays 40 MB, with the hit 100 bytes before the end.
    oneLine.replace((40 << 20) - 100, 6, "needle");
    dir.write("a-no-line-feed.txt", oneLine);
    // The hit straddles the first megabyte, where the first window of the line ends.
    QByteArray straddling = "first\n" + QByteArray(3 << 20, 'y');
    // The first window covers file offsets 6 to 1,048,581 and the word starts at 1,048,579, so
    // "NEE" ends one window and "DLE" begins the next. Capitals make the case-insensitive match
    // work across that border too.
    straddling.replace((1 << 20) + 3, 6, "NEEDLE"); // the window starts after "first\n"
    dir.write("b-straddling.txt", straddling + "\nneedle after\n");
    // A long line without a hit, then short lines: numbering goes on after it.
    dir.write("c-numbering.txt", "one\n" + QByteArray(5 << 20, 'z') + "\nthree needle\n");
    // Not text, late in a long line: the file gives no hits at all.
    dir.write("d-late-binary.txt", "needle\n" + QByteArray(3 << 20, 'q') + "\xff");
    // This search runs before e-many.txt is written, since its hits would otherwise be added to
    // the exact text expected here.
    const ToolResult result = qmtest::callTool(SearchFilesTool::definition(), {{"query", "needle"}}, dir.path());
    EXPECT_EQ(result.content, "a-no-line-feed.txt:1: " + QString(2000, 'x') + cut + "\nb-straddling.txt:2: "
                                  + QString(2000, 'y') + cut + "\nb-straddling.txt:3: needle after"
                                  + "\nc-numbering.txt:3: three needle");

    // Thousands of long hits with no result limit stop at about 1 MB, and say so.
    dir.write("e-many.txt", (QByteArray(3000, 'n') + "needle\n").repeated(2000));
    // The limit of 1,000,000 is far above the 2000 hits, so only size can end the search: at over
    // 2000 bytes each, the hits would fill about 4 MB.
    const ToolResult many = qmtest::callTool(SearchFilesTool::definition(),
                                             {{"query", "needle"}, {"path", "."}, {"filePattern", "e-*"},
                                              {"maxResults", 1000000}},
                                             dir.path());
    EXPECT_LT(many.content.size(), 1100 * 1024);
    EXPECT_TRUE(many.content.endsWith("\n\n[Results stopped at 1 MB. Narrow the search to see more.]"));
    EXPECT_TRUE(many.content.startsWith("e-many.txt:1: nnn"));
}

TEST_F(SearchFilesTest, CaseFoldingBeyondAscii)
{
    qmtest::TempDir dir;
    dir.write("u.txt", QString::fromUtf8("Stra\u00DFe \u00C4RGER\n\u0395\u039B\u039B\u0391\u0394\u0391\n").toUtf8());
    const auto hits = [&](const char* query) {
        return qmtest::callTool(SearchFilesTool::definition(), {{"query", query}}, dir.path()).content;
    };
    // Lower-case queries find upper-case text outside ASCII, while the line shown keeps its
    // original letters.
    EXPECT_EQ(hits("\xC3\xA4rger"), QString::fromUtf8("u.txt:1: Stra\u00DFe \u00C4RGER"));
    EXPECT_EQ(hits("\xCE\xB5\xCE\xBB\xCE\xBB"), QString::fromUtf8("u.txt:2: \u0395\u039B\u039B\u0391\u0394\u0391"));
}


// A stop reaches a search in the middle of a huge file, not only between files.
TEST(SearchFilesCancelTest, StopEndsTheSearchInsideAHugeFile)
{
    qmtest::TempDir dir;
    const QString huge = dir.write("huge.log", {});
    // The hole reads as zero bytes, which are valid UTF-8 without a line feed, so the search faces
    // a single 64 GB line. The cast comes before the shift because 64 << 30 does not fit in a
    // 32-bit int.
    ASSERT_EQ(::truncate(QFile::encodeName(huge).constData(), off_t(64) << 30), 0); // sparse: no disk used
    CancellationToken cancel;
    // The async policy forces a real thread; a deferred call would start only at get(), after the
    // cancel. The tool is invoked directly so that the test holds the token. The lambda refers to
    // dir and cancel, which outlive the future because they are declared before it.
    auto call = std::async(std::launch::async, [&] {
        const std::string raw = Json{{"query", "needle"}}.dump();
        return SearchFilesTool::definition().invoke(QByteArray::fromStdString(raw), ToolContext{dir.path(), {}, {}, {}},
                                                    cancel);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // well inside the file by then
    cancel.cancel();
    // get() rethrows what the search threw on its thread. A search that looked at the token only
    // between files would keep this waiting until all 64 GB were read.
    EXPECT_THROW(call.get(), CancelledError);
}

} // namespace
} // namespace qm
