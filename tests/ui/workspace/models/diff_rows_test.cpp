/*
 * Checks how two texts become unified diff rows and how DiffRowsModel delivers them. The table and
 * the long-line test pin down diffRows() itself; the model tests then use it as the reference for
 * large texts, which are computed in the background, and check that a small later change is ready
 * at once and is not overwritten.
 */
#include "ui/workspace/diff_rows_model.h"
#include "../tab_text.h"

#include "agent/session/session_fixture.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace qmtest {
namespace {

using namespace qm;

// Rows as text: the gutter mark, then the line with its carriage returns shown as "\r".
QStringList describe(const std::vector<DiffRow>& rows)
{
    QStringList out;
    for (const DiffRow& row : rows) {
        // Whether a row continues the line above is not part of this text; the long-line test
        // compares whole DiffRow values for that.
        const char mark = row.kind == DiffLineKind::added ? '+' : row.kind == DiffLineKind::removed ? '-' : ' ';
        QString text = row.text;
        text.replace(QLatin1Char('\r'), QLatin1String("\\r"));
        out << QLatin1Char(mark) + text;
    }
    return out;
}

struct RowsCase {
    const char* name;
    const char* before;
    const char* after;
    QStringList rows;
};

class DiffRowsCases : public ::testing::TestWithParam<RowsCase> {};

TEST_P(DiffRowsCases, ShowTheChangeAsUnifiedRows)
{
    const RowsCase& c = GetParam();
    EXPECT_EQ(describe(diffRows(QString::fromUtf8(c.before), QString::fromUtf8(c.after))), c.rows);
}

// A text is split at its feeds, so "one\ntwo\n" has a third, empty line and "" has exactly one.
// With a final feed the two empty lines match and give the context row " "; without it the old
// empty line has no partner and gives "-".
const RowsCase kRowsCases[] = {
    {"identical texts are all context", "a\nb", "a\nb", {" a", " b"}},
    {"a new file ending in a line feed", "", "one\ntwo\n", {"+one", "+two", " "}},
    {"a new file without a final line feed starts with a removed empty line", "", "one\ntwo", {"-", "+one", "+two"}},
    {"a changed line is removed then added", "x\ny\nz", "x\nY\nz", {" x", "-y", "+Y", " z"}},
    {"carriage returns stay in the lines", "a\r\nb\r\n", "a\r\nc\r\n", {" a\\r", "-b\\r", "+c\\r", " "}},
    {"a change of line ends alone removes and adds every line", "a\r\nb\r\n", "a\nb\n", {"-a\\r", "-b\\r", "+a", "+b", " "}},
    {"emptying a file", "gone\n", "", {"-gone", " "}},
};

// The last argument makes the test names, which GoogleTest requires to be unique.
INSTANTIATE_TEST_SUITE_P(Rows, DiffRowsCases, ::testing::ValuesIn(kRowsCases), caseName<RowsCase>);

TEST(DiffRows, ALongLineGoesOnInRowsOfItsOwnKind)
{
    // A minified file of one 10,000-character line, with a surrogate pair across the first cut.
    QString line = QString(kDiffRowCharacters - 1, u'a') + QStringLiteral("\U0001F600") + QString(5903, u'b');
    const std::vector<DiffRow> rows = diffRows(QStringLiteral("old\n"), line + u'\n');
    // One removed row, three for the long line and the shared empty last line. The first cut falls
    // one character early to keep the pair whole: for 10,000 characters the limit is 4096 and the
    // pieces are 4095, 4096 and 1809 long.
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0], (DiffRow{QStringLiteral("old"), DiffLineKind::removed, false}));
    EXPECT_EQ(rows[1], (DiffRow{line.left(kDiffRowCharacters - 1), DiffLineKind::added, false}));
    EXPECT_EQ(rows[2], (DiffRow{line.mid(kDiffRowCharacters - 1, kDiffRowCharacters), DiffLineKind::added, true}));
    EXPECT_EQ(rows[3], (DiffRow{line.mid(2 * kDiffRowCharacters - 1), DiffLineKind::added, true}));
    EXPECT_EQ(rows[4], (DiffRow{QString(), DiffLineKind::context, false}));
}

// Two texts of `lines` lines where every tenth line differs.
std::pair<QString, QString> largeChange(int lines)
{
    QString before;
    QString after;
    for (int i = 0; i < lines; ++i) {
        const QString line = QStringLiteral("line %1 of a large file\n").arg(i);
        before += line;
        after += i % 10 == 0 ? QStringLiteral("changed %1\n").arg(i) : line;
    }
    return {before, after};
}

TEST(DiffRowsModel, LargeChangeIsComputedOffTheGuiThreadWithTheSameRows)
{
    DiffRowsModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    const auto [before, after] = largeChange(20000);
    // Below this limit the rows would be ready at once and the background path would go untested.
    ASSERT_GE(before.size() + after.size(), DiffRowsModel::kSynchronousLimit);

    model.setTexts(before, after);
    // These checks must come before anything serves events, while the result cannot have been
    // delivered yet.
    EXPECT_FALSE(model.isReady());
    EXPECT_EQ(model.rowCount(), 0);
    ASSERT_TRUE(waitUntil([&] { return model.isReady(); }));
    EXPECT_FALSE(model.hasFailed());
    EXPECT_EQ(model.rows(), diffRows(before, after));
    EXPECT_EQ(model.data(model.index(0), DiffRowsModel::KindRole).toInt(), int(DiffLineKind::removed));
}

TEST(DiffRowsModel, LaterChangeWinsOverARunningComputation)
{
    DiffRowsModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    const auto [before, after] = largeChange(20000);
    model.setTexts(before, after);
    model.setTexts(QStringLiteral("a"), QStringLiteral("b"));
    EXPECT_TRUE(model.isReady());
    // There is no condition to wait for, as success means that nothing changes; serving events
    // gives the first result its chance to arrive and be dropped.
    serveEvents(std::chrono::milliseconds(300));
    EXPECT_EQ(describe(model.rows()), (QStringList{"-a", "+b"}));
}

} // namespace
} // namespace qmtest
