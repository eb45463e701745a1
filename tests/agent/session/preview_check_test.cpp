/*
 * Checks that pages written by the model are inspected after the write and that problems found are
 * sent back to it. The session tests script the replies, send one message, wait for the run to end
 * and then look at the backend's requests; the first also compares the transcript and the stored
 * messages. It uses a checker that decides by file name, while the last one leaves the session to
 * use its own. Between them, a test without a session covers the adapter that turns a probe's
 * future into a single callback.
 */
#include "session_fixture.h"

#include "agent/loop_texts.h"
#include "agent/probe_preview_checker.h"

#include <QPromise>
#include <QSignalSpy>

namespace qmtest {
namespace {

// Answers page checks at once: pages whose name starts with "broken" have problems.
class ScriptedChecker final : public PreviewChecker {
public:
    // Calls done before returning, so the session has to cope with an answer that arrives during
    // its own request. The timeout plays no part.
    void check(const QString& filePath, double, std::function<void(PreviewCheckResult)> done) override
    {
        pages << filePath;
        // Once false it stays false, so one check at the end covers all pages.
        onGuiThread = onGuiThread && QThread::currentThread() == QCoreApplication::instance()->thread();
        // Only the last part of the path counts, so site/broken.html is broken whatever its folder
        // is called.
        if (QFileInfo(filePath).fileName().startsWith(u"broken"))
            done({true, QStringLiteral("Page loaded.\nERROR: Uncaught ReferenceError: game is not defined")});
        else
            done({false, QStringLiteral("Page loaded.\nNo JavaScript console errors.")});
    }

    QStringList pages;
    bool onGuiThread = true;
};

using PreviewCheckTest = SessionFixture;

TEST_F(PreviewCheckTest, WrittenPagesAreCheckedShownAndFollowedUpThreeTimesAtMost)
{
    // A second folder outside the project, so that the first write uses an absolute path that must
    // not be resolved against the project.
    TempDir elsewhere;
    const QString cleanPage = elsewhere.filePath(QStringLiteral("clean.html"));
    QList<Reply> replies;
    replies << callsReply({{QStringLiteral("write_file"),
                            QStringLiteral(R"({"path":"%1","content":"<p>hi</p>"})").arg(cleanPage)}});
    // The same page is written four times, one more than the follow-ups allowed. The content
    // differs each time, from game0() to game3().
    for (int i = 0; i < 4; ++i) {
        replies << callsReply({{QStringLiteral("write_file"),
                                QStringLiteral(R"({"path":"site/broken.html","content":"<script>game%1()</script>"})").arg(i)}});
    }
    replies << callsReply({{QStringLiteral("write_file"), QStringLiteral(R"({"path":"notes.md","content":"x"})")}});
    replies << textReply(QStringLiteral("Done."));
    auto backend = std::make_shared<ScriptedBackend>(replies);
    auto checker = std::make_shared<ScriptedChecker>();
    AgentSessionOptions options;
    options.previewChecker = checker;
    auto session = makeSession(backend, {}, options);
    decideApprovals(*session);
    QSignalSpy written(session.get(), &AgentSession::fileWritten);
    session->send(QStringLiteral("Make the pages."));
    ASSERT_TRUE(waitForRunEnd(*session));
    // One clean page, four broken ones, notes.md and the closing text make seven.
    ASSERT_EQ(backend->calls(), 7);

    // Every written page is checked exactly where it was written; notes.md is not a page.
    const QString brokenPage = project.filePath(QStringLiteral("site/broken.html"));
    EXPECT_EQ(checker->pages, (QStringList{cleanPage, brokenPage, brokenPage, brokenPage, brokenPage}));
    EXPECT_TRUE(checker->onGuiThread);
    // Five pages and notes.md: the signal comes for each written file, whether or not it is
    // checked.
    ASSERT_EQ(written.size(), 6);
    EXPECT_EQ(written[0][0].toUrl(), QUrl::fromLocalFile(cleanPage)); // absolute: not under the project
    EXPECT_EQ(written[1][0].toUrl(), QUrl::fromLocalFile(brokenPage));

    // Each check is a check_preview row with its outcome, marked failed for a page with problems.
    QStringList rows;
    const QList<Message>& transcript = session->messages();
    // Each check takes two neighbouring rows, the call and then its result, so the loop stops one
    // row early. std::get throws if the row after a check_preview call is not a tool result.
    for (qsizetype i = 0; i + 1 < transcript.size(); ++i) {
        const auto* calls = std::get_if<content::ToolCalls>(&transcript[i].content);
        if (!calls || calls->calls[0].name != u"check_preview")
            continue;
        const auto& result = std::get<content::ToolResultContent>(transcript[i + 1].content).result;
        EXPECT_EQ(result.callID, calls->calls[0].id);
        rows << QString::fromUtf8(calls->calls[0].arguments) + (result.isError ? QStringLiteral(" failed") : QStringLiteral(" clean"));
    }
    // The row names the page by its file name alone, although the checker was given the full path.
    EXPECT_EQ(rows, (QStringList{QStringLiteral(R"({"path":"clean.html"} clean)"),
                                 QStringLiteral(R"({"path":"broken.html"} failed)"),
                                 QStringLiteral(R"({"path":"broken.html"} failed)"),
                                 QStringLiteral(R"({"path":"broken.html"} failed)"),
                                 QStringLiteral(R"({"path":"broken.html"} failed)")}));

    // The model hears of the first three broken checks only; a clean page is not mentioned.
    const QString followUp = QStringLiteral("Automated preview check of broken.html:\nPage loaded.\nERROR: Uncaught "
                                            "ReferenceError: game is not defined")
        + loop_texts::kPreviewFollowUpEnd;
    QStringList lastSeen;
    // Request 0 carries the user's message, so the reactions start at 1. Request 1 follows the
    // clean page, 2 to 4 the first three broken writes, 5 the fourth and 6 notes.md; where no
    // follow-up was added, the last message is the tool result.
    for (int call = 1; call < backend->calls(); ++call) {
        const Message last = backend->request(call).last();
        lastSeen << (textOf(last) == followUp ? QStringLiteral("follow-up") : roleText(last.role));
    }
    EXPECT_EQ(lastSeen, (QStringList{QStringLiteral("tool"), QStringLiteral("follow-up"), QStringLiteral("follow-up"),
                                     QStringLiteral("follow-up"), QStringLiteral("tool"), QStringLiteral("tool")}));

    // Neither the check rows nor the follow-ups are stored: the user message, seven turns and
    // six tool results.
    const QList<Message> stored = storedMessages(session->storedSession().id);
    EXPECT_EQ(stored.size(), 1 + 7 + 6);
    for (const Message& message : stored) {
        EXPECT_FALSE(textOf(message).startsWith(loop_texts::kPreviewFollowUpStart));
        EXPECT_FALSE(message.promptText().contains(u"check_preview"));
    }
}

// The expected outcome of a cancelled check has no problems, only a text saying that it did not
// finish.
TEST(FuturePreviewCheckerTest, ReportsTheOutcomeOrACheckThatDidNotFinish)
{
    struct Case {
        const char* name;
        bool cancel;
        PreviewCheckResult expected;
    };
    const Case cases[] = {
        {"a finished check", false, {true, QStringLiteral("ERROR: x")}},
        {"a check the probe dropped", true, {false, QStringLiteral("The page check did not finish.")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto promise = std::make_shared<QPromise<PreviewCheckResult>>();
        QString askedPath;
        double askedTimeout = 0;
        // Stands in for the probe: it notes what it was asked and hands out a future that the test
        // completes by hand.
        FuturePreviewChecker checker([&](const QString& path, double timeout) {
            askedPath = path;
            askedTimeout = timeout;
            return promise->future();
        });
        // Started before check() asks for the future, so the checker meets a check still under way
        // and must wait for it.
        promise->start();
        std::optional<PreviewCheckResult> outcome;
        int calls = 0;
        checker.check(QStringLiteral("/tmp/page.html"), 3.0, [&](PreviewCheckResult result) {
            ++calls;
            outcome = std::move(result);
        });
        EXPECT_EQ(askedPath, QStringLiteral("/tmp/page.html"));
        EXPECT_EQ(askedTimeout, 3.0);
        // Nothing may be reported while the future is still open.
        EXPECT_FALSE(outcome);
        if (c.cancel) {
            // Cancelling adds no result, so the checker must not try to read one. The future still
            // counts as finished only after the finish() below.
            promise->future().cancel();
        } else {
            promise->addResult(c.expected);
        }
        promise->finish();
        // The callback is awaited by serving events rather than expected straight after finish().
        // The assertion also guards the reads of outcome below, which would otherwise touch an
        // empty optional.
        ASSERT_TRUE(waitUntil([&] { return calls > 0; }));
        // Leaves time for a wrong second callback, which the count would then show.
        serveEvents(50ms);
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(outcome->hasProblems, c.expected.hasProblems);
        EXPECT_EQ(outcome->summary, c.expected.summary);
    }
}

} // namespace
} // namespace qmtest

namespace qmtest {
namespace {

// The session's own checker is the off-screen preview probe: a page with a script error written
// by the model comes back to it as a failed check and a follow-up.
TEST_F(PreviewCheckTest, WithoutAGivenCheckerThePreviewProbeChecksThePage)
{
    // startGame is defined nowhere in the page, so loading it raises a script error.
    QList<Reply> replies;
    replies << callsReply({{QStringLiteral("write_file"),
                            QStringLiteral(R"({"path":"game.html","content":"<script>startGame()</script>"})")}});
    replies << textReply(QStringLiteral("Done."));
    auto backend = std::make_shared<ScriptedBackend>(replies);
    // The default options name no checker, which leaves the choice to the session.
    auto session = makeSession(backend, {}, AgentSessionOptions{});
    decideApprovals(*session);
    session->send(QStringLiteral("Make a game."));
    ASSERT_TRUE(waitForRunEnd(*session));
    ASSERT_EQ(backend->calls(), 2);
    // Request 1 follows the write, so its last message is the follow-up on the failed check.
    const QString seen = textOf(backend->request(1).last());
    // Only the fixed beginning and the function's name are compared, because the wording of the
    // error comes from the script engine that loads the page.
    EXPECT_TRUE(seen.startsWith(QStringLiteral("Automated preview check of game.html:\nPage loaded.\nERROR: "))) << seen.toStdString();
    EXPECT_TRUE(seen.contains(QStringLiteral("startGame"))) << seen.toStdString();
}

} // namespace
} // namespace qmtest
