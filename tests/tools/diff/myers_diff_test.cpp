/*
 * Tests the line diff by comparing its edit scripts with slower, plainly written references. Known
 * pairs fix the exact script, including which of several equally short ones is chosen; random and
 * heavily changed lists then go through the default search, the prefix table and the search under
 * a small budget. The default search and the table must reproduce the greedy reference entry for
 * entry, while the small budget is held to a valid script of minimal length. The remaining tests
 * cover turning scripts into display lines and the asynchronous call with its cancellation.
 */
#include "tools/diff/myers_diff.h"

#include "tools/diff/diff_core.h"
#include "tools/diff/prefix_table.h"

#include <gtest/gtest.h>

#include <QHash>

#include <algorithm>
#include <limits>
#include <random>
#include <string>

namespace qm::MyersDiff {

// googletest finds this by argument-dependent lookup, which does not look into the anonymous
// namespace below, so it has to stay outside it.
void PrintTo(const Line& line, std::ostream* os)
{
    *os << (line.op == Op::keep ? ' ' : line.op == Op::delete_ ? '-' : '+') << line.text.toStdString();
}

namespace {

// An empty string gives an empty list here, unlike split, which gives one empty line.
QStringList chars(const char* letters)
{
    QStringList result;
    for (const char* c = letters; *c; ++c)
        result.append(QString(QChar::fromLatin1(*c)));
    return result;
}

// "k", "d", "i" per entry, so a failing case prints readably.
std::string code(const std::vector<Op>& ops)
{
    std::string result;
    for (const Op op : ops)
        result += op == Op::keep ? 'k' : op == Op::delete_ ? 'd' : 'i';
    return result;
}

// Counts deletes and inserts alike, so a replaced line counts as two. For a shortest script this
// equals the edit distance.
int changes(const std::vector<Op>& ops)
{
    return int(std::count_if(ops.begin(), ops.end(), [](Op op) { return op != Op::keep; }));
}

// The script must consume both lists exactly and keep only equal lines.
bool isValidScript(const QStringList& a, const QStringList& b, const std::vector<Op>& ops)
{
    qsizetype i = 0;
    qsizetype j = 0;
    for (const Op op : ops) {
        if (op == Op::keep) {
            // The bounds are tested before the lines are read, so a script that runs too long is
            // rejected without indexing past either list.
            if (i >= a.size() || j >= b.size() || a[i] != b[j])
                return false;
            ++i;
            ++j;
        } else if (op == Op::delete_) {
            // The increment happens after the comparison, so the test is against the line about to
            // be consumed.
            if (i++ >= a.size())
                return false;
        } else if (j++ >= b.size()) {
            return false;
        }
    }
    // A script that stops early passes every step above; leftover lines on either side reject it
    // here.
    return i == a.size() && j == b.size();
}

// Edit distance through the longest common subsequence, O(nm).
int referenceDistance(const QStringList& a, const QStringList& b)
{
    // lcs[i][j] is the length for the lists from i and j onwards. The extra row and column of
    // zeros stand for an empty rest, so the loops run from the end and need no special case at the
    // borders.
    std::vector<std::vector<int>> lcs(std::size_t(a.size() + 1), std::vector<int>(std::size_t(b.size() + 1), 0));
    for (qsizetype i = a.size() - 1; i >= 0; --i)
        for (qsizetype j = b.size() - 1; j >= 0; --j)
            lcs[i][j] = a[i] == b[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
    // Every common line saves one delete and one insert. For "abcabba" and "cbabac" the common
    // length is 4, so the distance is 7 + 6 - 8 = 5.
    return int(a.size() + b.size()) - 2 * lcs[0][0];
}

// The greedy search written out plainly, with a full copy of the frontier per pass.
std::vector<Op> referenceScript(const QStringList& a, const QStringList& b)
{
    // Diagonal k holds the points with x - y = k, and v keeps the furthest x reached on each. Pass
    // d extends every path by one edit and then follows equal lines for free, so the first pass to
    // reach (n, m) gives a shortest script.
    const int n = int(a.size());
    const int m = int(b.size());
    if (n == 0 || m == 0) {
        std::vector<Op> ops(std::size_t(n), Op::delete_);
        ops.insert(ops.end(), std::size_t(m), Op::insert);
        return ops;
    }
    const int max = n + m;
    // Diagonals run from -max to max, so k + max is the index. The zeros also serve pass 0, which
    // reads diagonal 1 before anything has been written.
    std::vector<int> v(std::size_t(2 * max + 1), 0);
    std::vector<std::vector<int>> trace;
    const auto at = [max](std::vector<int>& f, int k) -> int& { return f[std::size_t(k + max)]; };
    for (int d = 0; d <= max; ++d) {
        // Copied before the pass writes, so trace[d] holds the ends of pass d - 1, which is what
        // the walk back from pass d has to read.
        trace.push_back(v);
        // Steps of two keep k at the parity of d. A pass reads just the neighbours of the other
        // parity, left by the pass before, so v can be updated in place.
        for (int k = -d; k <= d; k += 2) {
            // Coming from k + 1 is an insert and keeps x; coming from k - 1 is a delete and adds
            // one. The comparison is strict, so a tie takes the delete, and this decides which of
            // several shortest scripts comes out.
            int x = (k == -d || (k != d && at(v, k - 1) < at(v, k + 1))) ? at(v, k + 1) : at(v, k - 1) + 1;
            int y = x - k;
            while (x < n && y < m && a[x] == b[y])
                ++x, ++y;
            at(v, k) = x;
            if (x >= n && y >= m) {
                std::vector<Op> ops;
                int bx = n;
                int by = m;
                for (int r = d; r >= 1; --r) {
                    auto& f = trace[std::size_t(r)];
                    const int kk = bx - by;
                    // Must repeat the forward choice exactly, ties included, or the walk would
                    // leave the path that was found.
                    const int prev = (kk == -r || (kk != r && at(f, kk - 1) < at(f, kk + 1))) ? kk + 1 : kk - 1;
                    const int px = at(f, prev);
                    const int py = px - prev;
                    // Going backwards, the equal lines after an edit are met before the edit
                    // itself.
                    while (bx > px && by > py)
                        ops.push_back(Op::keep), --bx, --by;
                    // An unchanged x means the step consumed a line of b, hence an insert.
                    ops.push_back(bx == px ? Op::insert : Op::delete_);
                    bx = px;
                    by = py;
                }
                // What remains is the run of equal lines from pass 0, before the first edit.
                for (; bx > 0 && by > 0; --bx, --by)
                    ops.push_back(Op::keep);
                std::reverse(ops.begin(), ops.end());
                return ops;
            }
        }
    }
    return {};
}

// The length may be 0, so empty lists turn up too. A small alphabet makes lines repeat, which
// gives many equally short scripts to choose between.
QStringList randomLines(std::mt19937& rng, int maxLength, int alphabet, char16_t first = u'a')
{
    std::uniform_int_distribution<int> length(0, maxLength);
    std::uniform_int_distribution<int> letter(0, alphabet - 1);
    QStringList result;
    for (int i = length(rng); i > 0; --i)
        result.append(QString(QChar(first + letter(rng))));
    return result;
}

// Lists that differ only in the middle, often with nothing shared between the middles and the
// common ends: the shapes the search can answer without searching.
std::pair<QStringList, QStringList> randomRewrite(std::mt19937& rng)
{
    const QStringList prefix = randomLines(rng, 3, 3, u'a');
    const QStringList suffix = randomLines(rng, 4, 3, u'd');
    // Without overlap the middles use g to i and j to l, which occur nowhere else. With it they
    // use c to e and e to g, so they share "e" with each other and some letters with the ends.
    const bool overlap = rng() % 4 == 0;
    return {prefix + randomLines(rng, 6, 3, overlap ? u'c' : u'g') + suffix,
            prefix + randomLines(rng, 6, 3, overlap ? u'e' : u'j') + suffix};
}

// Equal lines get equal numbers, as the search sees them.
std::pair<std::vector<int>, std::vector<int>> numbered(const QStringList& a, const QStringList& b)
{
    // One map serves both lists; with a map each, equal lines in a and b would get unrelated
    // numbers.
    QHash<QString, int> ids;
    const auto number = [&ids](const QStringList& lines) {
        std::vector<int> result;
        for (const QString& line : lines) {
            auto id = ids.constFind(line);
            if (id == ids.constEnd())
                id = ids.insert(line, int(ids.size()));
            result.push_back(id.value());
        }
        return result;
    };
    std::vector<int> first = number(a);
    return {first, number(b)};
}

// Runs the prefix table directly, so that short lists test it too, where diff would not need to
// hand over. The table is given bare pointers, so x and y stay alive until the search is done, and
// it is built before it is searched.
std::vector<Op> tableScript(const QStringList& a, const QStringList& b)
{
    const auto [x, y] = numbered(a, b);
    core::PrefixTable table(x.data(), int(x.size()), y.data(), int(y.size()));
    table.build({});
    std::vector<Op> script;
    core::tableSearch(table, int(x.size()), int(y.size()), {}, script);
    return script;
}

// Heavily changed files whose changed lines still share text with the rest.
std::pair<QStringList, QStringList> heavyChange(const char* shape, int count)
{
    QStringList a;
    QStringList b;
    for (int i = 0; i < count; ++i) {
        const QString line = QStringLiteral("value_%1 = compute(%2);").arg(i).arg(i * 7 % 100);
        // Every old line ends in a carriage return and no new line does, so nothing but the
        // closing empty line matches. Every fourth line is otherwise empty, which adds repeats.
        if (std::string(shape) == "crlf") {
            const QString text = i % 4 == 0 ? QString() : line;
            a.append(text + u'\r');
            b.append(text);
        } else {
            a.append(line);
            b.append(i % 2 ? line : line + " // changed");
        }
    }
    // Stands for the empty last entry that splitting a text with a final newline leaves.
    a.append(QString());
    b.append(QString());
    return {a, b};
}

struct ScriptCase {
    const char* name;
    const char* oldLetters;
    const char* newLetters;
    const char* script;
};

// Where several shortest scripts exist the expected one is still exact: "xy" to "yx" could also
// insert first and give "ikd", but "dki" is required.
TEST(MyersDiffTest, ScriptsOfKnownPairs)
{
    const ScriptCase cases[] = {
        {"both empty", "", "", ""},
        {"old empty", "", "abc", "iii"},
        {"new empty", "ab", "", "dd"},
        {"one changed line: removed, then added", "a", "b", "di"},
        {"middle line removed", "abc", "ac", "kdk"},
        {"middle line added", "ac", "abc", "kik"},
        {"swapped pair", "xy", "yx", "dki"},
        {"all lines replaced: deletes first", "ab", "cd", "ddii"},
        {"line added before a repeat", "ab", "bab", "ikk"},
        {"nine entries, five changes", "abcabba", "cbabac", "ddkikkdki"},
        {"identical lists", "abcd", "abcd", "kkkk"},
        {"common prefix then edits", "aaxb", "aayb", "kkdik"},
    };
    for (const ScriptCase& c : cases) {
        const QStringList a = chars(c.oldLetters);
        const QStringList b = chars(c.newLetters);
        EXPECT_EQ(code(diff(a, b)), c.script) << c.name;
    }
}

TEST(MyersDiffTest, DisplayLinesFromTexts)
{
    struct TextCase {
        const char* name;
        QString before;
        QString after;
        std::vector<Line> expected;
    };
    // The texts are split at the newline alone, so "\r" stays in its line and a final newline
    // yields an extra empty entry. Adding a final newline therefore shows up as one inserted empty
    // line.
    const TextCase cases[] = {
        {"empty texts give one kept empty line", "", "", {{"", Op::keep}}},
        {"kept line carries the old text", "same\nold\n", "same\nnew\n",
         {{"same", Op::keep}, {"old", Op::delete_}, {"new", Op::insert}, {"", Op::keep}}},
        {"CRLF to LF changes every line but the last",
         "a\r\nb\r\n", "a\nb\n",
         {{"a\r", Op::delete_}, {"b\r", Op::delete_}, {"a", Op::insert}, {"b", Op::insert}, {"", Op::keep}}},
        {"final line gains a newline", "a\nb", "a\nb\n", {{"a", Op::keep}, {"b", Op::keep}, {"", Op::insert}}},
        {"final line loses its newline", "a\nb\n", "a\nb", {{"a", Op::keep}, {"b", Op::keep}, {"", Op::delete_}}},
        {"text added to an empty file", "", "x\n", {{"x", Op::insert}, {"", Op::keep}}},
    };
    for (const TextCase& c : cases) {
        const QStringList a = c.before.split(u'\n');
        const QStringList b = c.after.split(u'\n');
        EXPECT_EQ(lines(a, b, diff(a, b)), c.expected) << c.name;
    }
}

TEST(MyersDiffTest, ScriptThatDoesNotFitTheListsEndsEarly)
{
    const QStringList a = chars("a");
    // The first keep finds no line in the empty new list, so nothing is produced, not even for the
    // delete that would fit.
    EXPECT_EQ(lines(a, {}, {Op::keep, Op::delete_}).size(), 0u);
    // The delete and the first insert use up both lists; the second insert has no line left and
    // ends the output at two.
    EXPECT_EQ(lines(a, chars("b"), {Op::delete_, Op::insert, Op::insert}).size(), 2u);
}

// The bounded trace and the prefix table must give exactly the plain search's script; the linear-space variant,
// used past the memory budget, must still give a shortest one.
TEST(MyersDiffTest, RandomPairsAgainstReferences)
{
    // A fixed seed repeats the same sequence of random numbers on each run.
    std::mt19937 rng(20240611);
    for (int round = 0; round < 3000; ++round) {
        // Alphabets of 2 to 6 letters range from lists full of repeats to sparser matches.
        const int alphabet = 2 + round % 5;
        const int maxLength = round % 10 == 0 ? 60 : 14;
        const auto [a, b] = round % 3 == 0 ? randomRewrite(rng)
                                           : std::pair(randomLines(rng, maxLength, alphabet), randomLines(rng, maxLength, alphabet));
        const std::string label = (a.join("") + " -> " + b.join("")).toStdString();
        const int distance = referenceDistance(a, b);

        const std::vector<Op> exact = diff(a, b);
        const std::string reference = code(referenceScript(a, b));
        EXPECT_EQ(code(exact), reference) << label;
        EXPECT_EQ(code(tableScript(a, b)), reference) << label;

        for (const std::size_t budget : {std::size_t(0), std::size_t(24)}) {
            const std::vector<Op> bounded = diff(a, b, budget);
            // Both checks are needed: the right number of changes could come from a script that
            // does not fit the lists, and a fitting script could be longer than necessary.
            EXPECT_TRUE(isValidScript(a, b, bounded)) << label << " budget " << budget;
            EXPECT_EQ(changes(bounded), distance) << label << " budget " << budget;
        }
    }
}

// Many changes between shared lines: past a few hundred passes the search hands over to the
// prefix table, which must still give the plain search's script.
TEST(MyersDiffTest, HeavilyChangedFilesGiveTheGreedyScript)
{
    struct HeavyCase {
        const char* shape;
        int lines;
        int changes;
    };
    // In "crlf" all 600 lines are deleted and inserted again, making 1200 changes; in the other
    // shape the 300 even lines are, making 600.
    const HeavyCase cases[] = {
        {"crlf", 600, 1200},
        {"every other line", 600, 600},
    };
    for (const HeavyCase& c : cases) {
        const auto [a, b] = heavyChange(c.shape, c.lines);
        const std::vector<Op> script = diff(a, b);
        EXPECT_TRUE(isValidScript(a, b, script)) << c.shape;
        EXPECT_EQ(changes(script), c.changes) << c.shape;
        EXPECT_EQ(code(script), code(referenceScript(a, b))) << c.shape;
    }

    // Larger, against the bounded trace search run to the end.
    for (const char* shape : {"crlf", "every other line"}) {
        // The plain reference would copy about 10000 integers for each of some 5000 passes in the
        // "crlf" shape, around 200 MB, so the trace search takes its place here.
        const auto [a, b] = heavyChange(shape, 2500);
        const auto [x, y] = numbered(a, b);
        std::vector<Op> traced;
        ASSERT_TRUE(core::traceSearch(x.data(), int(x.size()), y.data(), int(y.size()),
                                      std::numeric_limits<std::size_t>::max(), std::numeric_limits<int>::max(), {},
                                      traced));
        EXPECT_EQ(code(diff(a, b)), code(traced)) << shape;
    }
}

TEST(MyersDiffTest, LargeRewriteStaysShortestUnderTheBudget)
{
    // Every other line changes, with shared lines left to match: the trace would be large.
    QStringList a;
    QStringList b;
    // The 1500 even lines each cost a delete and an insert, hence 3000 changes.
    for (int i = 0; i < 3000; ++i) {
        a.append(QString::number(i));
        b.append(i % 2 ? QString::number(i) : QStringLiteral("changed %1").arg(i));
    }
    const std::vector<Op> bounded = diff(a, b, 4096);
    EXPECT_TRUE(isValidScript(a, b, bounded));
    EXPECT_EQ(changes(bounded), 3000);
    EXPECT_EQ(changes(diff(a, b)), 3000);

    // Long enough that trace values need 32 bits.
    QStringList longOld;
    for (int i = 0; i < 40000; ++i)
        longOld.append(QString::number(i % 1000));
    QStringList longNew = longOld;
    // The replacement costs two changes, the insertion and the removal one each. Four is the least
    // possible: "x" and "y" must both be inserted, and as the lists end up equally long, two
    // deletes must balance them.
    longNew[100] = "x";
    longNew.insert(30000, "y");
    longNew.removeAt(39000);
    const std::vector<Op> script = diff(longOld, longNew);
    EXPECT_TRUE(isValidScript(longOld, longNew, script));
    EXPECT_EQ(changes(script), 4);
}

TEST(MyersDiffTest, AsynchronousLinesMatchAndCancel)
{
    const QStringList a = chars("abcabba");
    const QStringList b = chars("cbabac");
    QFuture<std::vector<Line>> future = linesAsync(a, b);
    future.waitForFinished();
    // The whole list of lines arrives as a single result, not one result per line.
    ASSERT_EQ(future.resultCount(), 1);
    EXPECT_EQ(future.result(), lines(a, b, diff(a, b)));

    QStringList bigOld;
    QStringList bigNew;
    for (int i = 0; i < 20000; ++i) {
        // Periods of 97 and 89 line up again only after 8633 entries, so the lists need many edits
        // and the diff is costly. The count of zero results below depends on the cancel arriving
        // before it is done.
        bigOld.append(QString::number(i % 97));
        bigNew.append(QString::number(i % 89));
    }
    QFuture<std::vector<Line>> cancelled = linesAsync(bigOld, bigNew);
    cancelled.cancel();
    cancelled.waitForFinished();
    EXPECT_TRUE(cancelled.isCanceled());
    EXPECT_EQ(cancelled.resultCount(), 0);
}

} // namespace
} // namespace qm::MyersDiff
