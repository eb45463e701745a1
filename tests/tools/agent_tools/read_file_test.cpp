/*
 * Runs the file-reading tool on files made in a temporary folder and compares its answer with the
 * exact text, since that text is the tool's contract. Each test writes its files first, then
 * passes JSON arguments through the fixture's read helper and looks at the error flag and content.
 * Without both ends of a range the tool gives bare text, cut at 500 pieces; with both, it gives
 * numbered lines. Later tests use special files, very large files and late bad bytes to show that
 * reads neither block nor grow without bound.
 */
#include "tool_test_support.h"

#include "tools/read_file_tool.h"

#include <QFile>

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace qm {
namespace {

using Json = nlohmann::ordered_json;

// Joins the lines with line feeds, so the flag decides the number of pieces after a split: 500
// lines give 500 pieces without a final feed, but 501 with it, the last one empty. The tests at
// the 500-line cap depend on that difference.
QByteArray numberedLines(int count, bool finalLineFeed)
{
    QByteArray text;
    for (int i = 1; i <= count; ++i) {
        text += "line " + QByteArray::number(i);
        if (i < count || finalLineFeed)
            text += '\n';
    }
    return text;
}

class ReadFileTest : public ::testing::Test {
protected:
    // Relative paths in the arguments resolve against the temporary folder, which is passed as the
    // working folder.
    ToolResult read(const Json& args) { return qmtest::callTool(ReadFileTool::definition(), args, m_dir.path()); }

    // GoogleTest builds a new fixture for each test, so files written by one test are not seen by
    // another.
    qmtest::TempDir m_dir;
};

TEST_F(ReadFileTest, ResultsAsTable)
{
    m_dir.write("ten.txt", numberedLines(10, false));
    m_dir.write("crlf.txt", "a\r\nb\r\n");
    m_dir.write("empty.txt", "");
    m_dir.write("bom.txt", "\xEF\xBB\xBFhi\nthere");
    // The byte 0xFF cannot occur in valid UTF-8, so this file must be refused although it starts
    // with readable letters.
    m_dir.write("bin.dat", QByteArray("PK\x03\x04\xff\xfe", 6));
    m_dir.write("src/app.js", "x");
    m_dir.write("500-lf.txt", numberedLines(500, true));
    m_dir.write("500.txt", numberedLines(500, false));
    m_dir.write("utf8.txt", "h\xC3\xA9llo \xE2\x80\x94 w\xC3\xB6rld");
    const qint64 min64 = std::numeric_limits<qint64>::min();
    const QString truncated = QString::fromUtf8(numberedLines(500, false))
        + "\n\n[File truncated at 500 lines. Use startLine/endLine to read further.]";

    struct Case {
        const char* name;
        Json args;
        bool isError;
        QString expected;
    };
    const std::vector<Case> cases = {
        {"whole file", {{"path", "ten.txt"}}, false, QString::fromUtf8(numberedLines(10, false))},
        {"start alone counts as no range", {{"path", "ten.txt"}, {"startLine", 9}}, false,
         QString::fromUtf8(numberedLines(10, false))},
        {"range from 0", {{"path", "ten.txt"}, {"startLine", 0}, {"endLine", 2}}, false, "1: line 1\n2: line 2"},
        {"range past the end is clamped", {{"path", "ten.txt"}, {"startLine", 9}, {"endLine", 1000}}, false,
         "9: line 9\n10: line 10"},
        {"reversed range", {{"path", "ten.txt"}, {"startLine", 5}, {"endLine", 3}}, true,
         QString::fromUtf8("Line range 5\xE2\x80\x93" "3 out of bounds (10 lines).")},
        {"range beyond the file", {{"path", "ten.txt"}, {"startLine", 11}, {"endLine", 12}}, true,
         QString::fromUtf8("Line range 11\xE2\x80\x93" "12 out of bounds (10 lines).")},
        {"most negative start", {{"path", "ten.txt"}, {"startLine", min64}, {"endLine", 1}}, false, "1: line 1"},
        {"most negative end", {{"path", "ten.txt"}, {"startLine", 1}, {"endLine", min64}}, true,
         QString::fromUtf8("Line range 1\xE2\x80\x93-9223372036854775808 out of bounds (10 lines).")},
        {"carriage returns stay in their pieces", {{"path", "crlf.txt"}, {"startLine", 1}, {"endLine", 3}}, false,
         "1: a\r\n2: b\r\n3: "},
        {"empty file", {{"path", "empty.txt"}}, false, ""},
        {"empty file, first line", {{"path", "empty.txt"}, {"startLine", 1}, {"endLine", 1}}, false, "1: "},
        {"byte-order mark is not text", {{"path", "bom.txt"}}, false, "hi\nthere"},
        {"multi-byte text", {{"path", "utf8.txt"}}, false, QString::fromUtf8("h\xC3\xA9llo \xE2\x80\x94 w\xC3\xB6rld")},
        {"500 lines and a final line feed are 501 pieces", {{"path", "500-lf.txt"}}, false, truncated},
        {"500 lines without the final line feed come back whole", {{"path", "500.txt"}}, false,
         QString::fromUtf8(numberedLines(500, false))},
        {"a range has no cap", {{"path", "500-lf.txt"}, {"startLine", 500}, {"endLine", 501}}, false,
         "500: line 500\n501: "},
        {"missing", {{"path", "nope.txt"}}, true, "File not found: nope.txt"},
        {"folder", {{"path", "src"}}, true,
         "\"src\" is a directory, not a file. Use list_directory with {\"path\": \"src\"} to see its contents, then "
         "read_file a specific file inside it."},
        {"not UTF-8", {{"path", "bin.dat"}}, true, "Cannot read file (binary or permission denied): bin.dat"},
        {"a device never hangs", {{"path", "/dev/zero"}}, true,
         "Cannot read file (binary or permission denied): /dev/zero"},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a failure, and the name tells
    // which row failed.
    for (const Case& c : cases) {
        const ToolResult result = read(c.args);
        EXPECT_EQ(result.isError, c.isError) << c.name;
        EXPECT_EQ(result.content, c.expected) << c.name;
    }
}

TEST_F(ReadFileTest, FifoAndSocketAreRefusedWithoutWaiting)
{
    const QString fifo = m_dir.filePath("pipe");
    // Mode 0600 lets the owner read the pipe, so the refusal comes from its type and not its
    // permissions. Nothing ever writes to it, so a plain blocking open would wait forever.
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    EXPECT_EQ(read({{"path", "pipe"}}).content, "Cannot read file (binary or permission denied): pipe");

    const qmtest::BoundSocket socket(m_dir.filePath("sock"));
    // If binding failed there would be no file at this path, and the read would report a missing
    // file instead of a refusal.
    ASSERT_TRUE(socket.isBound());
    EXPECT_EQ(read({{"path", "sock"}}).content, "Cannot read file (binary or permission denied): sock");
}

TEST_F(ReadFileTest, HugeFileIsCutAfter500Lines)
{
    // About 40 MB in 1.6 million lines; only the first 500 come back.
    QFile file(m_dir.filePath("huge.log"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    const QByteArray block = numberedLines(1000, true).repeated(1600);
    ASSERT_EQ(file.write(block), block.size());
    // Closing flushes what QFile still buffers; the tool opens the file separately and would
    // otherwise see it short.
    file.close();
    const ToolResult result = read({{"path", "huge.log"}});
    EXPECT_FALSE(result.isError);
    EXPECT_TRUE(result.content.startsWith("line 1\nline 2\n"));
    EXPECT_TRUE(result.content.endsWith("line 500\n\n[File truncated at 500 lines. Use startLine/endLine to read "
                                        "further.]"));
    const ToolResult tail = read({{"path", "huge.log"}, {"startLine", 1600000}, {"endLine", 1600002}});
    EXPECT_EQ(tail.content, "1600000: line 1000\n1600001: ");
}

// A file with one enormous line (minified code, a log without line feeds) gives a small result:
// long lines are cut with a note, and a range stops before the result passes 1 MB.
TEST_F(ReadFileTest, LongLinesAreCutAndResultsStayBounded)
{
    const QByteArray note = " [\xE2\x80\xA6 line cut at 2000 bytes]";
    const QByteArray euro = "\xE2\x82\xAC"; // three bytes: a cut at 2000 bytes falls inside one
    m_dir.write("one-line.min.js", QByteArray(20 << 20, 'x'));
    m_dir.write("mixed.txt", "short\n" + QByteArray(3 << 20, 'y') + "\nend");
    // 666 signs take 1998 bytes and a 667th would end at 2001, so the cut falls back to 1998
    // rather than splitting a character.
    m_dir.write("euro.txt", euro.repeated(1000));
    m_dir.write("exact.txt", QByteArray(2000, 'z'));
    m_dir.write("wide.txt", (QByteArray(1500, 'w') + '\n').repeated(2000));
    struct Case {
        const char* name;
        Json args;
        QByteArray expected;
    };
    // The note and the "2: " prefix come on top of the 2000 bytes kept, and the line after a cut
    // one still appears whole under its own number.
    const std::vector<Case> cases = {
        {"20 MB without a line feed", {{"path", "one-line.min.js"}}, QByteArray(2000, 'x') + note},
        {"a long line between short ones", {{"path", "mixed.txt"}}, "short\n" + QByteArray(2000, 'y') + note + "\nend"},
        {"the same as a range", {{"path", "mixed.txt"}, {"startLine", 2}, {"endLine", 3}},
         "2: " + QByteArray(2000, 'y') + note + "\n3: end"},
        {"cut at a character boundary", {{"path", "euro.txt"}}, euro.repeated(666) + note},
        {"a line of exactly the limit is whole", {{"path", "exact.txt"}}, QByteArray(2000, 'z')},
    };
    for (const Case& c : cases) {
        const ToolResult result = read(c.args);
        EXPECT_FALSE(result.isError) << c.name;
        EXPECT_EQ(result.content, QString::fromUtf8(c.expected)) << c.name;
    }

    // 2,000 lines of 1.5 KB asked for as one range: cut after the line that passes 1 MB.
    const ToolResult wide = read({{"path", "wide.txt"}, {"startLine", 1}, {"endLine", 2000}});
    EXPECT_FALSE(wide.isError);
    EXPECT_LT(wide.content.size(), 1100 * 1024);
    EXPECT_TRUE(wide.content.endsWith("\n\n[Output cut after line 699 to stay under 1 MB. Use startLine/endLine to "
                                      "read further.]"))
        << qmtest::str(wide.content.right(200));
}

TEST_F(ReadFileTest, InvalidUtf8AfterTheFirstChunkIsStillRefused)
{
    // Three megabytes of valid text come first, far beyond the 500 lines a plain read returns. The
    // refusal therefore shows that the whole file is checked, not just the returned part.
    QByteArray text = QByteArray("ok\n").repeated(1 << 20);
    text += "\xC3("; // a broken sequence far past the part that is returned
    m_dir.write("late.txt", text);
    EXPECT_EQ(read({{"path", "late.txt"}}).content, "Cannot read file (binary or permission denied): late.txt");
}

TEST_F(ReadFileTest, AbsolutePathIsUsedUnchanged)
{
    const QString absolute = m_dir.write("abs.txt", "absolute");
    // The working folder does not exist, so the read could not succeed if the absolute path were
    // joined to it.
    EXPECT_EQ(qmtest::callTool(ReadFileTool::definition(), {{"path", absolute.toStdString()}}, "/nonexistent").content,
              "absolute");
}

} // namespace
} // namespace qm
