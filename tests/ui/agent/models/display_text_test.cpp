/*
 * Checks the text helpers behind the agent's bubbles, block splitting, dates, session menu and
 * elapsed time by running them over tables of inputs and expected results. Two units of length are
 * in play: the cutting helpers take their limit in user-perceived characters, while block limits,
 * cut positions and QString sizes count UTF-16 units. Helpers that word a date take the current
 * time as an argument, so one instant serves both the input and the comparison. Table rows carry a
 * name or their expected text, which SCOPED_TRACE adds to a failure.
 */
#include "model/conversation.h"
#include "ui/agent/display_text.h"
#include "ui/agent/session_menu.h"

#include <QVariantMap>

#include <gtest/gtest.h>

namespace qm {
namespace {

// A text, how many user-perceived characters to keep, and what is shown.
struct TextCut {
    const char* name;
    QString text;
    int count;
    QString expected;
};

// The count is an upper bound on clusters, so a text with fewer comes back unchanged, and an empty
// text or a count of 0 gives an empty string.
TEST(FirstGraphemesTest, CutsWholeClusters)
{
    const QString family = QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467"); // one cluster, 8 units
    const QString flag = QStringLiteral("\U0001F1E9\U0001F1EA");                         // one cluster, 4 units
    const QString accented = QStringLiteral("e\u0301");                                   // one cluster, 2 units
    // Letters with many marks each: the first three reach past where a long text is first looked at.
    const QString heavy = QStringLiteral("a") + QString(200, QChar(0x0301));
    // At 1,048,576 letters this dwarfs the few characters asked for. Behind three heavy clusters
    // of 201 units each, the expected result still spans 603 units.
    const QString megabyte(1 << 20, u'z');
    const TextCut cases[] = {
        {"shorter text stays whole", QStringLiteral("abc"), 120, QStringLiteral("abc")},
        {"a long text is cut at its start", QStringLiteral("ab") + megabyte, 3, QStringLiteral("abz")},
        {"marks that reach past the first look stay whole", heavy + heavy + heavy + megabyte, 3, heavy + heavy + heavy},
        {"exact length", QStringLiteral("abc"), 3, QStringLiteral("abc")},
        {"ascii", QStringLiteral("abcdef"), 4, QStringLiteral("abcd")},
        {"emoji family is one character", QStringLiteral("a") + family + QStringLiteral("b"), 2,
         QStringLiteral("a") + family},
        {"flag is not split", flag + flag, 1, flag},
        {"combining mark stays with its letter", accented + accented + QStringLiteral("x"), 2, accented + accented},
        {"CJK", QStringLiteral("漢字かな交じり"), 3, QStringLiteral("漢字か")},
        {"empty", QString(), 5, QString()},
        {"zero count", QStringLiteral("abc"), 0, QString()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(firstGraphemes(c.text, c.count), c.expected);
    }
}

TEST(FirstGraphemesTest, ResultRowCutAt120)
{
    const QString emoji = QStringLiteral("\U0001F600");
    QString long500;
    for (int i = 0; i < 500; ++i)
        long500 += emoji;
    // The 500 emoji take 1000 units. A cut at 120 units would keep only 60 of them, so the size
    // below shows that clusters are counted.
    const QString cut = firstGraphemes(long500, 120);
    EXPECT_EQ(cut.size(), 240); // 120 surrogate pairs
    EXPECT_EQ(graphemeCount(cut), 120);
}

// The limit counts clusters, but the hidden rest is reported in UTF-16 units: three emoji cut to
// two hide one emoji, which is announced as 2. A text exactly at the limit gets no such line.
TEST(BubbleTextTest, LongTextsShowTheirStartAndSayHowMuchMore)
{
    const QString emoji = QStringLiteral("\U0001F600");
    const TextCut cases[] = {
        {"short text whole", QStringLiteral("fix the build"), 2000, QStringLiteral("fix the build")},
        {"exactly the limit", QString(5, u'a'), 5, QString(5, u'a')},
        {"the limit in user-perceived characters", emoji.repeated(3), 3, emoji.repeated(3)},
        {"cut with the rest counted", QStringLiteral("abcdefgh"), 3, QStringLiteral("abc\n… 5 more characters not shown")},
        {"a cluster is not split", emoji.repeated(3), 2, emoji.repeated(2) + QStringLiteral("\n… 2 more characters not shown")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bubbleText(c.text, c.count), c.expected);
    }
    // 10 << 20 is 10,485,760 letters, and 10,483,760 reported as hidden leaves 2000 shown. This
    // ties the expected number to the default limit, so a new kBubbleTextCharacters needs a new
    // number here.
    const QString pasted = QString(10 << 20, u'x');
    const QString shown = bubbleText(pasted);
    EXPECT_TRUE(shown.startsWith(QString(kBubbleTextCharacters, u'x') + u'\n'));
    EXPECT_TRUE(shown.endsWith(QStringLiteral("\n… 10483760 more characters not shown")));
}

// Units are truncated, not rounded: 3599 seconds are 59 minutes, 15 days are 2 weeks and 95 days
// are 3 months. A single day, week, month or year is put in words such as "yesterday" or "last
// week", while a single second, minute or hour keeps its number.
TEST(RelativeDateTest, WordsForDifferences)
{
    const QDateTime now = QDateTime::fromString(QStringLiteral("2026-12-17T10:00:00Z"), Qt::ISODate);
    const struct {
        // Negative values lie in the future: -120 puts the date two minutes after now and reads
        // "in 2 minutes".
        std::int64_t secondsAgo;
        const char* expected;
    } cases[] = {
        {0, "now"},
        {1, "1 second ago"},
        {42, "42 seconds ago"},
        {60, "1 minute ago"},
        {59 * 60 + 59, "59 minutes ago"},
        {3600, "1 hour ago"},
        {5 * 3600, "5 hours ago"},
        {24 * 3600, "yesterday"},
        {2 * 24 * 3600, "2 days ago"},
        {7 * 24 * 3600, "last week"},
        {15 * 24 * 3600, "2 weeks ago"},
        {30 * 24 * 3600, "last month"},
        {95 * 24 * 3600, "3 months ago"},
        {365 * 24 * 3600, "last year"},
        {3 * 365 * 24 * 3600LL, "3 years ago"},
        {-120, "in 2 minutes"},
        {-24 * 3600, "tomorrow"},
        {-8 * 24 * 3600, "next week"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(relativeDateText(now.addSecs(-c.secondsAgo), now), QString::fromLatin1(c.expected));
    }
}

// Lines are gathered while the block stays within the limit, so five lines of 10 units with a
// limit of 20 give blocks of 20, 20 and 10. One line may exceed the limit up to eight blocks, here
// 160 units. A line of 166 units, its break included, gives up 20 first, and the remaining 146
// stay together.
TEST(SplitTextBlocksTest, CutsAtLineBreaksAndLosesNothing)
{
    const QString line = QString(9, u'a') + u'\n'; // 10 characters
    const struct {
        const char* name;
        QString text;
        qsizetype limit;
        QStringList blocks;
    } cases[] = {
        {"short text is one block", QStringLiteral("abc"), 20, {QStringLiteral("abc")}},
        {"empty text is one empty block", QString(), 20, {QString()}},
        {"lines grouped under the limit", line.repeated(5), 20, {line.repeated(2), line.repeated(2), line}},
        {"a longer line stays whole", QString(50, u'x') + u'\n' + line, 20, {QString(50, u'x') + u'\n', line}},
        {"no line break at all", QString(50, u'x'), 20, {QString(50, u'x')}},
        // Cut until the rest of the line is at most eight blocks long.
        {"a line over eight blocks is cut", QString(165, u'y') + u'\n' + line, 20,
         {QString(20, u'y'), QString(145, u'y') + u'\n', line}},
        {"without a line break too", QString(170, u'z'), 20, {QString(20, u'z'), QString(150, u'z')}},
        {"never inside a surrogate pair", QString(19, u'q') + QStringLiteral("\U0001F600").repeated(100), 20,
         // the rest, eight blocks long, stays whole
         {QString(19, u'q'), QStringLiteral("\U0001F600").repeated(10), QStringLiteral("\U0001F600").repeated(10),
          QStringLiteral("\U0001F600").repeated(80)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QStringList blocks = splitTextBlocks(c.text, c.limit);
        EXPECT_EQ(blocks, c.blocks);
        // Joining the blocks without a separator must restore the text, so each line break has to
        // stay at the end of its block.
        EXPECT_EQ(blocks.join(QString()), c.text);
    }
}

// A block of an over-long line ends after a space in its second half, so words stay whole, and
// never inside a surrogate pair; the streaming bubble settles its blocks with the same cut.
TEST(SplitTextBlocksTest, LongLinesAreCutBetweenWords)
{
    const QString emoji = QStringLiteral("\U0001F600");
    const struct {
        const char* name;
        QString text;
        qsizetype start;
        // Index of the last unit that stays in the block, not of the first one after it. With a
        // limit of 20 and start 0 a plain cut is 19, and a space counts from index 10 on. If index
        // 19 holds the first half of a surrogate pair, the cut falls back to 18.
        qsizetype cut;
    } cases[] = {
        {"after the last space of the block", QStringLiteral("aaaaaaaaaaaaa bbb cc"), 0, 17},
        {"a tab counts too", QStringLiteral("aaaaaaaaaaaa\tbbbbbbb"), 0, 12},
        {"a space only in the first half does not", QStringLiteral("aa bbbbbbbbbbbbbbbbbbbbbbbb"), 0, 19},
        {"counted from the block's start", QStringLiteral("xxxxx") + QStringLiteral("aaaaaaaaaaaaaa bbbbbbbbbb"), 5, 19},
        {"not between a surrogate pair", QString(19, u'q') + emoji.repeated(3), 0, 18},
        {"a space beats the pair", QString(14, u'q') + u' ' + QString(4, u'q') + emoji, 0, 14},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(longLineCut(c.text, c.start, 20), c.cut);
    }
    // Spaces sit at 5, 11, 17 and so on, so each cut takes 18 units. After three cuts 156 units
    // are left, which is within eight blocks of 20 and stays whole.
    const QString words = QStringLiteral("words ").repeated(35); // 210 characters, one line
    const QStringList blocks = splitTextBlocks(words, 20);
    EXPECT_EQ(blocks.join(QString()), words);
    // The last block is left out because it is the rest of the line, not the result of a cut.
    for (const QString& block : blocks.sliced(0, blocks.size() - 1))
        EXPECT_TRUE(block.endsWith(u' ')) << block.toStdString();
}

TEST(SessionDetailTest, CountAndDate)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    EXPECT_EQ(sessionDetailText(12, now.addSecs(-3 * 3600), now), QStringLiteral("12 messages · 3 hours ago"));
    EXPECT_EQ(sessionDetailText(1, now, now), QStringLiteral("1 message · now"));
}

TEST(ResumeMenuTest, EntriesInOrderOrTheOneInertItem)
{
    const QDateTime now = QDateTime::currentDateTime();
    // The title holds markup on purpose: it must reach the entry unchanged, neither stripped nor
    // escaped.
    const QVariantList stored{
        QVariantMap{{"id", "b"}, {"title", "<b>Fix</b> build"}, {"updatedAt", now.addSecs(-60)}, {"messageCount", 12}},
        QVariantMap{{"id", "a"}, {"title", "Older"}, {"updatedAt", now.addDays(-1)}, {"messageCount", 1}},
    };
    const QVariantList entries = resumeMenuEntries(stored, now);
    ASSERT_EQ(entries.size(), 2);
    // The whole map is compared, so a missing or additional key fails too. The stored time and
    // message count appear only merged into the detail text.
    EXPECT_EQ(entries[0].toMap(), (QVariantMap{{"id", "b"}, {"title", "<b>Fix</b> build"},
                                               {"detail", "12 messages · 1 minute ago"}, {"enabled", true}}));
    EXPECT_EQ(entries[1].toMap().value("detail").toString(), QStringLiteral("1 message · yesterday"));

    // With nothing stored the menu still gets one entry, disabled so that it informs without being
    // a choice.
    const QVariantList none = resumeMenuEntries({}, now);
    ASSERT_EQ(none.size(), 1);
    EXPECT_EQ(none[0].toMap().value("title").toString(), QStringLiteral("No previous sessions"));
    EXPECT_FALSE(none[0].toMap().value("enabled").toBool());
}

// Minutes are not folded into hours, so 3600 seconds read 60:00. Seconds are padded to two digits,
// as in 65 = 1:05, and a negative time is shown as zero.
TEST(WorkingElapsedTest, MinutesAndPaddedSeconds)
{
    EXPECT_EQ(workingElapsedText(0), QStringLiteral("Thinking… 0:00"));
    EXPECT_EQ(workingElapsedText(1), QStringLiteral("Thinking… 0:01"));
    EXPECT_EQ(workingElapsedText(65), QStringLiteral("Thinking… 1:05"));
    EXPECT_EQ(workingElapsedText(3600), QStringLiteral("Thinking… 60:00"));
    EXPECT_EQ(workingElapsedText(-4), QStringLiteral("Thinking… 0:00"));
}

} // namespace
} // namespace qm
