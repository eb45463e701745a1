/*
 * Runs searchFolder over small folder trees built on disk and checks which hits come back, in what
 * order, and with which line numbers and previews. Each test fills a temporary folder or a folder
 * chain, searches it on the spot by name or by content, and compares the hits as paths below the
 * root. Expected lists are in tree order, so a change in sorting fails these tests as surely as a
 * lost hit.
 */
#include "tools/project/project_search.h"

#include "tools/deep_folders.h"
#include "tools/project/link_traps.h"

#include <QDir>

#include <QFile>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace qm::project {
namespace {

// The flag stays false for the whole call, so the search ends by itself or at a hit limit;
// cancellation is tested by calling searchFolder directly.
std::vector<SearchResult> find(const qmtest::TempDir& dir, const QString& query, SearchScope scope)
{
    const std::atomic<bool> cancel{false};
    return searchFolder(dir.path(), query, scope, cancel);
}

QStringList relativePaths(const qmtest::TempDir& dir, const std::vector<SearchResult>& hits)
{
    QStringList paths;
    // The extra 1 drops the slash after the root: below "/tmp/t", "/tmp/t/a.txt" becomes "a.txt".
    // Hits keep their order.
    for (const SearchResult& hit : hits)
        paths.append(hit.url.toLocalFile().mid(dir.path().size() + 1));
    return paths;
}

TEST(ProjectSearchTest, NamesAcrossIgnoredButNotHiddenFolders)
{
    qmtest::TempDir dir;
    for (const char* name : {"README.md", "docs/readme-old.txt", "node_modules/pkg/readme", "DerivedData/ReadMe",
                             ".git/readme", ".readme", "other.txt"})
        dir.write(name, "x");
    // An empty folder, so its hit shows that folder names are matched as well as file names.
    QDir(dir.path()).mkpath("Readmes");

    const std::vector<SearchResult> hits = find(dir, "readme", SearchScope::filenames);
    // Matching ignores case but the order does not: "README.md" precedes "Readmes" because "E"
    // sorts before "e", and both precede "docs".
    EXPECT_EQ(relativePaths(dir, hits),
              QStringList({"DerivedData/ReadMe", "README.md", "Readmes", "docs/readme-old.txt", "node_modules/pkg/readme"}));
    EXPECT_EQ(hits[1].preview, "README.md");
    EXPECT_FALSE(hits[1].line.has_value());
}

TEST(ProjectSearchTest, ContentLinesNumberedAndTrimmed)
{
    qmtest::TempDir dir;
    dir.write("a.txt", "first\n\t  Needle here \t\nnothing\r\nneedle\r\nlast NEEDLE");
    // The line matches, but the byte 0xff can't occur in UTF-8, so the whole file must yield
    // nothing.
    dir.write("b/c.txt", QByteArray("needle in a file that is not UTF-8 \xff\n"));
    dir.write("b/d.txt", "no match\n");

    const std::vector<SearchResult> hits = find(dir, "needle", SearchScope::contents);
    ASSERT_EQ(hits.size(), 3u);
    EXPECT_EQ(hits[0].line, 2);
    EXPECT_EQ(hits[0].preview, "Needle here");
    EXPECT_EQ(hits[1].line, 4);
    EXPECT_EQ(hits[1].preview, "needle\r"); // a carriage return stays part of its line
    EXPECT_EQ(hits[2].line, 5);
    EXPECT_EQ(hits[2].preview, "last NEEDLE");
    EXPECT_EQ(hits[2].url, QUrl::fromLocalFile(dir.filePath("a.txt")));

    EXPECT_TRUE(find(dir, "first\nNeedle", SearchScope::contents).empty()); // no match across lines
}

// Large files are read in pieces: line numbers run on across pieces, and a bad byte late in a
// file still drops the hits found before it.
TEST(ProjectSearchTest, LargeFilesReadInPieces)
{
    qmtest::TempDir dir;
    QByteArray big;
    for (int i = 0; i < 300000; ++i)
        big += i % 100000 == 99999 ? "the needle line\n" : "filler text here\n";
    dir.write("big.txt", big);
    // 0xc3 starts a two-byte character that never ends. The fault shows up only at the end of the
    // file, after three matches; keeping them would make six hits.
    dir.write("late-bad-byte.txt", big + "\xc3");

    const std::vector<SearchResult> hits = find(dir, "NEEDLE", SearchScope::contents);
    ASSERT_EQ(hits.size(), 3u);
    EXPECT_EQ(hits[0].line, 100000);
    EXPECT_EQ(hits[2].line, 300000);
    EXPECT_EQ(hits[2].url, QUrl::fromLocalFile(dir.filePath("big.txt")));
}

TEST(ProjectSearchTest, EmptyQueryMatchesNothing)
{
    qmtest::TempDir dir;
    dir.write("a.txt", "text\n");
    EXPECT_TRUE(find(dir, "", SearchScope::filenames).empty());
    EXPECT_TRUE(find(dir, "", SearchScope::contents).empty());
}

TEST(ProjectSearchTest, HitLimitsKeepTheSameHits)
{
    qmtest::TempDir dir;
    // Padding to three digits makes name order equal number order, so the 201 hits kept are
    // match-000 to match-200.
    for (int i = 0; i < 300; ++i)
        QDir(dir.path()).mkpath(QStringLiteral("match-%1").arg(i, 3, 10, QChar(u'0')));
    std::vector<SearchResult> names = find(dir, "MATCH", SearchScope::filenames);
    ASSERT_EQ(names.size(), 201u);
    EXPECT_EQ(names.front().preview, "match-000");
    EXPECT_EQ(names.back().preview, "match-200");

    qmtest::TempDir text;
    QByteArray many;
    for (int i = 0; i < 500; ++i)
        many += "  hit " + QByteArray::number(i) + "\n";
    text.write("a.txt", many);
    // Sorts after a.txt, whose 500 hits already pass the limit, so this match must not appear.
    text.write("b.txt", "hit\n");
    const std::vector<SearchResult> lines = find(text, "hit", SearchScope::contents);
    ASSERT_EQ(lines.size(), 500u); // the file that crosses the limit keeps all its hits
    EXPECT_EQ(lines.front().line, 1);
    EXPECT_EQ(lines.back().line, 500);
    EXPECT_EQ(lines.back().preview, "hit 499");
}

TEST(ProjectSearchTest, LinksFifosAndCancellation)
{
    qmtest::TempDir dir;
    ASSERT_TRUE(qmtest::makeLinkTraps(dir, "target.txt", "needle\n", "alias.txt"));
    // Opening a pipe for reading blocks until a writer comes, so a content search that tried it
    // would hang here.
    ASSERT_EQ(::mkfifo(QFile::encodeName(dir.filePath("pipe")).constData(), 0600), 0);

    // Folder links are reported by name but never entered; a file link is read.
    EXPECT_EQ(relativePaths(dir, find(dir, "o", SearchScope::filenames)), QStringList({"real/loop", "root"}));
    EXPECT_EQ(relativePaths(dir, find(dir, "needle", SearchScope::contents)),
              QStringList({"alias.txt", "real/target.txt"}));

    // Set before the start: the same query that just gave two hits now gives none.
    const std::atomic<bool> cancelled{true};
    EXPECT_TRUE(searchFolder(dir.path(), "needle", SearchScope::contents, cancelled).empty());
}

// 3,000 nested folders with a link back up, searched on a small stack: hits above the depth
// limit are found, the rest is left, and the link is never entered.
TEST(ProjectSearchTest, DeepChainIsSearchedToTheDepthLimit)
{
    const qmtest::FolderChain chain(3000, 40, 20);
    ASSERT_TRUE(chain.ok());
    const std::atomic<bool> cancel{false};
    std::vector<SearchResult> contents;
    std::vector<SearchResult> names;
    qmtest::runOnSmallStack([&] {
        contents = searchFolder(chain.top(), "needle", SearchScope::contents, cancel);
        names = searchFolder(chain.top(), ".txt", SearchScope::filenames, cancel);
    });
    // near.txt lies 20 folders down, each named "d".
    const QString near = chain.top() + "/" + QStringLiteral("d/").repeated(20) + "near.txt";
    ASSERT_EQ(contents.size(), 1u);
    EXPECT_EQ(contents[0].url.toLocalFile(), near);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].url.toLocalFile(), near);
}

} // namespace
} // namespace qm::project
