#include "tools/preview/preview_probe.h"

#include "support/temp_dir.h"

#include <QTest>

#include <gtest/gtest.h>

namespace qm {
namespace {

// Generous: the wait ends as soon as a page has loaded, and a busy machine may start the engine slowly.
constexpr double kLoadTimeout = 30;

class PreviewProbeTest : public ::testing::Test {
protected:
    // Runs one check on the shared probe while the event loop turns.
    static PreviewDiagnostics check(const QString& path, double timeout = kLoadTimeout)
    {
        QFuture<PreviewDiagnostics> future = PreviewProbe::shared().run(path, timeout);
        return await(future);
    }

    static PreviewDiagnostics await(QFuture<PreviewDiagnostics>& future)
    {
        if (!QTest::qWaitFor([&] { return future.isFinished(); }, 90'000) || future.resultCount() != 1) {
            ADD_FAILURE() << "the check did not end";
            return {};
        }
        return future.result();
    }

    qmtest::TempDir m_dir;
};

TEST_F(PreviewProbeTest, CleanPage)
{
    const QString page = m_dir.write("site/index.html", "<!doctype html><title>t</title><body>\n  <h1>Hello</h1>\n"
                                                        "<script>console.log('not reported');</script></body>");
    const PreviewDiagnostics d = check(page);
    EXPECT_FALSE(d.hasProblems());
    EXPECT_EQ(d.summary(), "Page loaded.\nNo JavaScript console errors.\nRendered visible-text length: 5 characters.\n"
                           "Visible text (first 200 chars): Hello");
}

} // namespace
} // namespace qm
