/*
 * Builds a small folder tree with symbolic links in a temporary directory and asks one guard about
 * a table of URLs. A local file passes when, after links and dot-dot are followed, it lies in the
 * folder of the allowed page or below it, whether or not it exists yet. The network and data URLs
 * in the table pass without regard to that folder. A later allowPage replaces the earlier boundary
 * instead of widening it.
 */
#include "tools/preview/folder_request_guard.h"

#include "support/temp_dir.h"

#include <QFile>

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(FolderRequestGuardTest, OnlyFilesInThePageFolderPass)
{
    const qmtest::TempDir dir;
    const QString page = dir.write("site/index.html", "");
    dir.write("site/sub/a.js", "");
    // The path of site2 begins with the text of site's path, so a prefix comparison without a
    // separator would let b.js through.
    dir.write("site2/b.js", "");
    dir.write("secret.txt", "");
    ASSERT_TRUE(QFile::link(dir.filePath("secret.txt"), dir.filePath("site/link.txt")));
    ASSERT_TRUE(QFile::link(dir.filePath("site/sub"), dir.filePath("site/alias")));

    FolderRequestGuard guard;
    guard.allowPage(QUrl::fromLocalFile(page));
    const auto file = [&dir](const QString& relative) { return QUrl::fromLocalFile(dir.filePath(relative)); };
    struct Case {
        const char* name;
        QUrl url;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"the page", QUrl::fromLocalFile(page), true},
        {"the page with a query", QUrl(QUrl::fromLocalFile(page).toString() + "?v=1#top"), true},
        {"a file below the folder", file("site/sub/a.js"), true},
        {"a file not yet written", file("site/sub/new.js"), true},
        {"a link within the folder", file("site/alias/a.js"), true},
        {"the parent folder", file("secret.txt"), false},
        {"dot-dot out of the folder", QUrl("file://" + dir.path() + "/site/../secret.txt"), false},
        {"a sibling sharing the name's start", file("site2/b.js"), false},
        {"a link leading out", file("site/link.txt"), false},
        {"a system file", QUrl("file:///etc/passwd"), false},
        {"the network", QUrl("https://cdn.example/lib.js"), true},
        {"inline data", QUrl("data:text/javascript,1"), true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(guard.allows(c.url), c.allowed) << c.name;

    // Another page moves the boundary.
    guard.allowPage(file("site2/index.html"));
    EXPECT_TRUE(guard.allows(file("site2/b.js")));
    EXPECT_FALSE(guard.allows(file("site/sub/a.js")));
}

} // namespace
} // namespace qm
