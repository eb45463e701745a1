/*
 * Feeds applyEdit an edit and a text, and expects either the whole new text or a failure message.
 * The expectations cover two ways of matching: an exact substring first, then whole lines compared
 * with differences in spaces and tabs ignored. A table holds the small cases, and a second test
 * drives the line matching with hundreds of thousands of equal lines.
 */
#include "tools/apply_edit.h"

#include <gtest/gtest.h>

namespace qm::EditFileTool {
namespace {

// Messages are compared in full, so a change of wording in the tool must be repeated here.
const QString kNotFound = "old_string not found in the file. Read the file again and copy the exact text to replace "
                          "(including whitespace/indentation).";
const QString kEmpty = "old_string must not be empty. To create a new file use write_file; to append, include "
                       "surrounding context in old_string.";

struct Case {
    const char* name;
    QString text;
    QString oldString;
    QString newString;
    // Empty means the caller gave no flag; several matches then fail, as they do without
    // replace_all.
    std::optional<bool> replaceAll;
    std::optional<QString> expected; // none: the edit fails with `failure`
    QString failure;
};

TEST(ApplyEditTest, Table)
{
    // An exact match replaces just the substring, so "foo = 1" found in "    foo = 1" leaves the
    // four spaces in front. A line match replaces whole lines: "        foo()" is not in the text
    // as it stands, so the line "    foo()" goes, indentation included, and "  baz()" comes in
    // with its own.
    const std::vector<Case> cases = {
        {"empty old_string", "abc", "", "x", std::nullopt, std::nullopt, kEmpty},
        {"empty old_string on empty file", "", "", "x", true, std::nullopt, kEmpty},
        {"one exact occurrence", "a b c", "b", "B", false, "a B c", {}},
        {"three occurrences, not unique", "x x x", "x", "y", std::nullopt, std::nullopt,
         "old_string is not unique (3 matches). Add more surrounding context to make it unique, or set replace_all: "
         "true to change all of them."},
        {"three occurrences, replace all", "x x x", "x", "y", true, "y y y", {}},
        {"non-overlapping count", "aaaa", "aa", "b", true, "bb", {}},
        {"unindented substring keeps file indentation", "    foo = 1\n", "foo = 1", "foo = 2", std::nullopt,
         "    foo = 2\n", {}},
        {"deeper indentation matches as a block", "    foo()\nbar\n", "        foo()", "  baz()", std::nullopt,
         "  baz()\nbar\n", {}},
        {"inner runs of spaces and tabs", "a = b\n", "a  =\tb", "c", std::nullopt, "c\n", {}},
        {"block matched twice", "x\ny\nx\ny", " x\n y", "z", std::nullopt, std::nullopt,
         "old_string matched 2 places (ignoring indentation). Add more surrounding context to make it unique, or "
         "set replace_all: true."},
        {"block matched twice, replace all", "x\ny\nx\ny", " x\n y", "z", true, "z\nz", {}},
        {"overlapping blocks replace the first", "x\nx\nx", " x\n x", "y", true, "y\nx", {}},
        {"trailing newline of old_string ignored", "  a\n  b\n", "a\nb\n", "c\nd\n", std::nullopt, "c\nd\n", {}},
        {"empty new_string leaves one empty line", "k\n  v\nk", "   v", "", std::nullopt, "k\n\nk", {}},
        {"not found", "abc", "zzz", "y", std::nullopt, std::nullopt, kNotFound},
        {"more old lines than file lines", "a", " a\n b\n c", "y", std::nullopt, std::nullopt, kNotFound},
        {"carriage return stays part of a line", "a\r\nb\r\n", " a\n b", "c", std::nullopt, std::nullopt, kNotFound},
        {"case-sensitive", "Hello", "hello", "x", std::nullopt, std::nullopt, kNotFound},
    };
    for (const Case& c : cases) {
        const EditOutcome outcome = applyEdit(Input{"f", c.oldString, c.newString, c.replaceAll}, c.text);
        // A failing case has no expected text, so this also checks that a failure returns none.
        EXPECT_EQ(outcome.newText, c.expected) << c.name;
        if (!c.expected) {
            EXPECT_EQ(outcome.failure, c.failure) << c.name;
        }
    }
}

// A file of many equal lines against a long old_string that matches only at the end: every
// start agrees for a long way before it fails, which must not cost the product of the counts.
TEST(ApplyEditTest, RepeatedLinesAgainstALongBlock)
{
    // The file's lines are indented and those of old_string are not, so no exact match exists and
    // the line matching has to do the work.
    const QString line = QStringLiteral("    x = 1;\n");
    const QString text = line.repeated(400000) + QStringLiteral("    end\n");
    const QString oldString = QStringLiteral("x = 1;\n").repeated(2000) + QStringLiteral("end");

    const EditOutcome once = applyEdit(Input{"f", oldString, "done", std::nullopt}, text);
    ASSERT_TRUE(once.succeeded()) << once.failure.toStdString();
    // The block is 2000 equal lines plus "end", so it takes the last 2000 of the 400000 and leaves
    // 398000.
    EXPECT_EQ(*once.newText, line.repeated(398000) + QStringLiteral("done\n"));

    // Without the last line it matches at every start, overlapping; replace_all takes every
    // 2000th of them, as a walk from the start meets them.
    const QString repeating = QStringLiteral("x = 1;\n").repeated(2000);
    // A block of 2000 lines fits at starts 0 to 398000, which makes 398001 places.
    const EditOutcome ambiguous = applyEdit(Input{"f", repeating, "y", std::nullopt}, text);
    EXPECT_TRUE(ambiguous.failure.startsWith(QStringLiteral("old_string matched 398001 places")))
        << ambiguous.failure.toStdString();
    const EditOutcome all = applyEdit(Input{"f", repeating, "y", true}, text);
    ASSERT_TRUE(all.succeeded());
    // Taking matches without overlap gives 400000 / 2000 = 200 replacements; the "end" line is
    // outside them and keeps its indentation.
    EXPECT_EQ(*all.newText, QStringLiteral("y\n").repeated(200) + QStringLiteral("    end\n"));
}

} // namespace
} // namespace qm::EditFileTool
