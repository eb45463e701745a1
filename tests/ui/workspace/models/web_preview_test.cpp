#include "ui/workspace/web_preview_model.h"

#include "support/temp_dir.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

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

    preview.setReloadToken(3);
    EXPECT_EQ(loads.size(), 1);
    preview.setReloadToken(4); // a write: the same file again
    preview.setUrl(other);
    preview.setUrl(other);
    ASSERT_EQ(loads.size(), 3);
    EXPECT_EQ(loads[1][0].toUrl(), page);
    EXPECT_EQ(loads[2][0].toUrl(), other);
}

TEST(WebPreview, ThePageCannotTakeTheViewElsewhere)
{
    TempDir dir;
    const QUrl page = QUrl::fromLocalFile(dir.write(QStringLiteral("site/index.html"), "<p>hi</p>"));
    dir.write(QStringLiteral("site/sub/next.html"), "<p>next</p>");
    dir.write(QStringLiteral("secret.txt"), "no");
    WebPreviewModel preview;
    preview.setUrl(page);
    preview.componentComplete();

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
