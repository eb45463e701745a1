/*
 * Tests when a web preview asks for its page to be loaded, what it says when it doesn't, and which
 * navigations it lets through. A url or reload token set on the model leads either to a
 * loadRequested signal, counted here with a signal spy, or to a text in problem(). Nothing is
 * loaded before componentComplete(), so each test calls it before expecting a load. The files are
 * real ones in a temporary folder, because the model's answer depends on what kind of file the url
 * names.
 */
#include "ui/workspace/web_preview_model.h"

#include "support/temp_dir.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace qmtest {
namespace {

using namespace qm;

TEST(WebPreview, LoadsOnceCompleteThenOnlyWhenTheFileOrTheTokenChanges)
{
    TempDir dir;
    const QUrl page = QUrl::fromLocalFile(dir.write(QStringLiteral("site/index.html"), "<p>hi</p>"));
    const QUrl other = QUrl::fromLocalFile(dir.write(QStringLiteral("site/logo.svg"), "<svg/>"));
    WebPreviewModel preview;
    QSignalSpy loads(&preview, &WebPreviewModel::loadRequested);
    preview.classBegin();
    preview.setUrl(page);
    preview.setReloadToken(3);
    EXPECT_EQ(loads.size(), 0); // the bindings are still being set
    preview.componentComplete();
    ASSERT_EQ(loads.size(), 1);

    // Setting the same value again, token or url, must not load again.
    preview.setReloadToken(3);
    EXPECT_EQ(loads.size(), 1);
    preview.setReloadToken(4); // a write: the same file again
    preview.setUrl(other);
    preview.setUrl(other);
    // One load on completion, one for token 4 and one for the other file; the second setUrl(other)
    // adds none.
    ASSERT_EQ(loads.size(), 3);
    EXPECT_EQ(loads[1][0].toUrl(), page);
    EXPECT_EQ(loads[2][0].toUrl(), other);
}

TEST(WebPreview, FoldersFifosAndDevicesAreNotLoadedButSaidWhy)
{
    TempDir dir;
    const QString fifo = dir.filePath(QStringLiteral("pipe.html"));
    // Reading a FIFO without a writer can block, and /dev/zero below never ends, so neither may
    // reach the engine. The names end like web files, so the suffix alone can't tell them apart
    // from a page.
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString device = dir.filePath(QStringLiteral("zero.svg"));
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/zero"), device));
    const QString folder = dir.filePath(QStringLiteral("site.html"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const QUrl page = QUrl::fromLocalFile(dir.write(QStringLiteral("index.html"), "<p>hi</p>"));
    const QUrl missing = QUrl::fromLocalFile(dir.filePath(QStringLiteral("gone.html")));

    WebPreviewModel preview;
    preview.componentComplete();
    QSignalSpy loads(&preview, &WebPreviewModel::loadRequested);
    // The good page stands between two bad files, so its round also shows that an earlier problem
    // is cleared, and the round after it that a new one is set.
    const std::tuple<QUrl, QString> cases[] = {
        {QUrl::fromLocalFile(fifo), QStringLiteral("not a regular file")},
        {page, QString()},
        {QUrl::fromLocalFile(device), QStringLiteral("not a regular file")},
        {QUrl::fromLocalFile(folder), QStringLiteral("a folder")},
        {missing, QString()}, // the engine reports a missing file itself
    };
    for (const auto& [url, problem] : cases) {
        SCOPED_TRACE(url.toString().toStdString());
        loads.clear();
        preview.setUrl(url);
        // This line checks the cases without a problem, since contains() is true for an empty
        // text; the next line checks the wording of the others.
        EXPECT_EQ(preview.problem().isEmpty(), problem.isEmpty()) << preview.problem().toStdString();
        EXPECT_TRUE(preview.problem().contains(problem));
        EXPECT_EQ(loads.size(), problem.isEmpty() ? 1 : 0);
    }

    // The FIFO becomes a page; the next write loads it.
    preview.setUrl(QUrl::fromLocalFile(fifo));
    ASSERT_FALSE(preview.problem().isEmpty());
    ASSERT_TRUE(QFile::remove(fifo));
    dir.write(QStringLiteral("pipe.html"), "<p>now a page</p>");
    loads.clear();
    // The url stays the same, so the new token alone must make the model look at the file again.
    preview.setReloadToken(preview.reloadToken() + 1);
    EXPECT_TRUE(preview.problem().isEmpty());
    ASSERT_EQ(loads.size(), 1);
    EXPECT_EQ(loads[0][0].toUrl(), QUrl::fromLocalFile(fifo));
}

TEST(WebPreview, ARendererThatEndedIsSaidUntilTheNextLoad)
{
    TempDir dir;
    const QUrl page = QUrl::fromLocalFile(dir.write(QStringLiteral("index.html"), "<p>hi</p>"));
    WebPreviewModel preview;
    preview.setUrl(page);
    preview.componentComplete();
    // The spy starts after the first load, so the counts below hold only what follows the end of
    // the renderer.
    QSignalSpy loads(&preview, &WebPreviewModel::loadRequested);

    const std::tuple<int, QString> cases[] = {
        {2, QStringLiteral("The page crashed (it may have run out of memory).")},
        {3, QStringLiteral("The page was stopped by the system (it may have run out of memory).")},
        {1, QStringLiteral("The page stopped unexpectedly (exit code 7).")},
    };
    for (const auto& [status, text] : cases) {
        // Exit code 7 is passed in every round, but only the text for status 1 repeats it. Each
        // call replaces the message of the one before.
        preview.rendererEnded(status, 7);
        EXPECT_EQ(preview.problem(), text + QStringLiteral(" It loads again after the next change to a file."));
        // The end of a renderer does not start a load by itself, so a page that crashes each time
        // is not reloaded in a loop.
        EXPECT_EQ(loads.size(), 0);
    }
    preview.setReloadToken(preview.reloadToken() + 1);
    EXPECT_TRUE(preview.problem().isEmpty());
    EXPECT_EQ(loads.size(), 1);
}

TEST(WebPreview, ThePageCannotTakeTheViewElsewhere)
{
    TempDir dir;
    const QUrl page = QUrl::fromLocalFile(dir.write(QStringLiteral("site/index.html"), "<p>hi</p>"));
    dir.write(QStringLiteral("site/sub/next.html"), "<p>next</p>");
    // This file lies one level above the page's folder, while next.html lies below it; that is the
    // border the cases test.
    dir.write(QStringLiteral("secret.txt"), "no");
    WebPreviewModel preview;
    preview.setUrl(page);
    preview.componentComplete();

    // Each row holds the url, whether it is for the main frame, and whether it may go ahead. The
    // two web addresses share a host and get different answers: refused for the main frame,
    // allowed for a frame.
    const std::tuple<QUrl, bool, bool> cases[] = {
        {page, true, true},
        {QUrl::fromLocalFile(dir.filePath(QStringLiteral("site/sub/next.html"))), true, true},
        {QUrl::fromLocalFile(dir.filePath(QStringLiteral("secret.txt"))), true, false},
        {QUrl(QStringLiteral("https://example.invalid/")), true, false},
        {QUrl(QStringLiteral("https://example.invalid/frame")), false, true}, // a frame inside the page
    };
    for (const auto& [url, mainFrame, allowed] : cases)
        EXPECT_EQ(preview.allowsNavigation(url, mainFrame), allowed) << url.toString().toStdString();
}

} // namespace
} // namespace qmtest
