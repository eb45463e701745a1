/*
 * Exercises the code view from its pure helpers up to the loading model: which extensions offer a
 * preview, how text is cut into bounded blocks that join back unchanged, and what CodeViewModel
 * shows for a file. The fixture drives one model over a temporary folder. Loading finishes later,
 * so its tests go through show() for a new URL and agentWrote() for a raised write count, and
 * check text, notice and mode only after those waits.
 */
#include "ui/workspace/code_view_model.h"

#include "agent/session/session_fixture.h"
#include "support/temp_dir.h"

#include <QAbstractItemModelTester>
#include <QFile>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace qmtest {
namespace {

using namespace qm;
using Mode = CodeViewModel::Mode;

TEST(Previewable, LowerCasedExtensionIsHtmlHtmOrSvg)
{
    // Only the last suffix of the file name counts: "html" has none, "/p.html/readme" has its dot
    // in the folder, and "a.svg.txt" ends in txt.
    const std::pair<const char*, bool> cases[] = {
        {"/p/index.html", true}, {"/p/INDEX.HTML", true}, {"/p/page.htm", true}, {"/p/logo.Svg", true},
        {"/p/page.xhtml", false}, {"/p/Makefile", false}, {"/p/html", false},   {"/p.html/readme", false},
        {"/p/a.svg.txt", false},
    };
    for (const auto& [path, previewable] : cases)
        EXPECT_EQ(isPreviewable(QUrl::fromLocalFile(QString::fromUtf8(path))), previewable) << path;
}

TEST(TextBlocks, JoiningTheBlocksGivesTheTextBack)
{
    QString manyLines;
    for (int i = 0; i < 1000; ++i)
        manyLines += QStringLiteral("line %1\n").arg(i);
    // With no line feed to cut at, the character limit alone must divide this line: two full
    // blocks are not enough, ten characters remain.
    const QString longLine = QString(kBlockMaxChars * 2 + 10, QLatin1Char('x'));
    // A surrogate pair exactly across the first cut of a long line stays whole.
    const QString longWithPair = QString(kBlockMaxChars - 1, QLatin1Char('y')) + QString::fromUtf8("\xF0\x9F\x98\x80") + QStringLiteral("z");
    const QString texts[] = {QString(),
                             QStringLiteral("one line"),
                             QStringLiteral("ends in a feed\n"),
                             QStringLiteral("a\r\nb\r\n"),
                             manyLines,
                             QStringLiteral("short\n") + longLine + QStringLiteral("\nafter"),
                             longWithPair};
    for (const QString& text : texts) {
        TextBlocksModel model;
        model.setBlocks(splitIntoBlocks(text));
        EXPECT_EQ(model.text(), text) << text.left(40).toStdString();
        for (const TextBlock& block : splitIntoBlocks(text)) {
            EXPECT_LE(block.text.size(), kBlockMaxChars);
            // n lines have n - 1 feeds between them, so a full block has no room for the feed that
            // closes its last line; text() must still give that feed back.
            EXPECT_LE(block.text.count(QLatin1Char('\n')), kBlockMaxLines - 1);
            // back() needs a non-empty string. A block ending in a high surrogate would mean a
            // pair was cut in two.
            if (!block.text.isEmpty()) {
                EXPECT_FALSE(block.text.back().isHighSurrogate());
            }
        }
    }
}

TEST(TextBlocks, ColumnsCountTabStops)
{
    // Both lines fit in one block, whose columns are those of its widest line. "ab" fills two
    // columns, the tab reaches the stop at 8, and "c" makes 9.
    const std::vector<TextBlock> blocks = splitIntoBlocks(QStringLiteral("ab\tc\nlonger line"));
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].columns, 11); // "ab\tc" is 9 columns, "longer line" 11
    // The tabs reach 8 and then 16; "x" is column 17.
    EXPECT_EQ(splitIntoBlocks(QStringLiteral("\t\tx"))[0].columns, 17);
}

class CodeViewTest : public ::testing::Test {
protected:
    // Shows a file and waits for its text.
    void show(const QString& path)
    {
        view.setUrl(QUrl::fromLocalFile(path));
        // A failed ASSERT here leaves only this helper; the calling test goes on.
        ASSERT_TRUE(waitUntil([&] { return !view.isLoading(); }));
    }
    // Reports a write by the agent and waits for the reload to settle.
    void agentWrote(qint64 count)
    {
        // The spy must exist before the count is set, or a signal sent during that call would be
        // missed. Waiting for the text to change would not do, since a failed reload leaves it as
        // it was.
        QSignalSpy settled(&view, &CodeViewModel::textSettled);
        view.setFileWriteCount(count);
        ASSERT_TRUE(waitUntil([&] { return settled.size() > 0; }));
    }

    // The order matters: tester is built from view.blocks(), so view comes first, and destruction
    // in reverse ends the tester before the view and the view before its folder.
    TempDir dir;
    CodeViewModel view;
    QAbstractItemModelTester tester{view.blocks(), QAbstractItemModelTester::FailureReportingMode::Fatal};
};

TEST_F(CodeViewTest, ShowsUtf8TextOrTheUnreadableNotice)
{
    // Nobody opens this pipe for writing, so an ordinary blocking open for reading would hang
    // rather than fail.
    ASSERT_EQ(::mkfifo(QFile::encodeName(dir.filePath(QStringLiteral("pipe"))).constData(), 0600), 0);
    const std::pair<QString, QString> cases[] = {
        {dir.write(QStringLiteral("a.txt"), "h\xC3\xA9llo\n"), QStringLiteral("h\u00e9llo\n")},
        {dir.write(QStringLiteral("empty.txt"), ""), QString()},
        {dir.write(QStringLiteral("bin.dat"), QByteArray("\x89PNG\r\n\x1a\n\xff\xfe", 10)), QStringLiteral("[Binary or unreadable]")},
        {dir.filePath(QStringLiteral("missing.txt")), QStringLiteral("[Binary or unreadable]")},
        {dir.filePath(QStringLiteral("pipe")), QStringLiteral("[Binary or unreadable]")}, // never opened for reading
        {dir.path(), QStringLiteral("[Binary or unreadable]")},                          // a folder
    };
    // One view takes all the paths in turn, so each result must replace the last: the empty file
    // has to clear "héllo". The unreadable message is part of text(), and notice() stays empty.
    for (const auto& [path, text] : cases) {
        show(path);
        EXPECT_EQ(view.text(), text) << path.toStdString();
        EXPECT_TRUE(view.notice().isEmpty());
    }
}

TEST_F(CodeViewTest, LargeFileShowsItsStartWithANotice)
{
    // "é" is two bytes; the file is an odd number of bytes past the limit so a cut falls inside one.
    QByteArray bytes = "a" + QByteArray(kCodeViewByteLimit, 'x');
    // The file is kCodeViewByteLimit + 1 bytes long. The two bytes of "é" land on the last byte
    // within the limit and the first one past it, leaving kCodeViewByteLimit - 1 whole one-byte
    // characters before it.
    bytes.replace(kCodeViewByteLimit - 1, 2, "\xC3\xA9");
    show(dir.write(QStringLiteral("big.txt"), bytes));
    const QString text = view.text();
    EXPECT_EQ(text.size(), kCodeViewByteLimit - 1); // the cut "é" is left out whole
    EXPECT_FALSE(text.contains(QChar::ReplacementCharacter));
    EXPECT_TRUE(view.notice().startsWith(QStringLiteral("Showing the first 4.0 MB of 4.0 MB"))) << view.notice().toStdString();
}

TEST_F(CodeViewTest, HtmlOpensInPreviewAndAWriteKeepsTheUsersChoice)
{
    const QString page = dir.write(QStringLiteral("index.html"), "<p>one</p>");
    const QString other = dir.write(QStringLiteral("notes.txt"), "notes");
    view.setFileWriteCount(5); // the first value a binding writes loads nothing
    show(page);
    EXPECT_TRUE(view.isPreviewable());
    EXPECT_EQ(view.mode(), Mode::Preview);
    EXPECT_EQ(view.text(), QStringLiteral("<p>one</p>"));

    // Code is not the default for a page, so a reload that reset the mode would show.
    view.setMode(Mode::Code);
    dir.write(QStringLiteral("index.html"), "<p>two</p>");
    agentWrote(6);
    EXPECT_EQ(view.text(), QStringLiteral("<p>two</p>"));
    EXPECT_EQ(view.mode(), Mode::Code);

    // Another file and back: the default face again.
    show(other);
    EXPECT_EQ(view.mode(), Mode::Code);
    EXPECT_FALSE(view.isPreviewable());
    // The mode was Code both before and after opening the text file, so only this return to the
    // page proves that the earlier choice was dropped.
    show(page);
    EXPECT_EQ(view.mode(), Mode::Preview);
}

TEST_F(CodeViewTest, AnyWriteReloadsAndAFailedReloadKeepsTheText)
{
    const QString path = dir.write(QStringLiteral("a.txt"), "before");
    // Sets the starting count, so that the later 1 is seen as a write.
    view.setFileWriteCount(0);
    show(path);
    dir.write(QStringLiteral("a.txt"), "after");
    agentWrote(1); // the write may have been to another file: the view reloads all the same
    EXPECT_EQ(view.text(), QStringLiteral("after"));

    // A missing file shows the unreadable text when first opened, but here good text is already on
    // screen and a failed reload must not replace it.
    ASSERT_TRUE(QFile::remove(path));
    agentWrote(2);
    EXPECT_EQ(view.text(), QStringLiteral("after"));
    // The byte 0xFF never occurs in UTF-8, so this reload finds the file but cannot decode it.
    dir.write(QStringLiteral("a.txt"), "\xff\xfe");
    agentWrote(3);
    EXPECT_EQ(view.text(), QStringLiteral("after"));
}

} // namespace
} // namespace qmtest
