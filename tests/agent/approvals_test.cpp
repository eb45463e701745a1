#include "loop_fixture.h"

#include "agent/loop_texts.h"

#include <stdexcept>

namespace qmtest {
namespace {

class ApprovalsTest : public LoopFixture {
protected:
    // One write_file call, then a closing reply.
    void makeWriteLoop(AgentLoopSettings settings = {})
    {
        // The tools are fixture members so a test can read their counters after the run. Making
        // them anew here starts each count at zero, which lets a test call this once per table
        // row.
        write = scriptedTool(QStringLiteral("write_file"), RiskLevel::write);
        read = scriptedTool(QStringLiteral("read_file"), RiskLevel::read);
        makeLoop({callsReply({{QStringLiteral("write_file"), QStringLiteral(R"({"path":"new.txt","content":"hello"})")}}),
                  textReply(QStringLiteral("Done."))},
                 {write, read}, settings);
    }

    // Requests are counted from zero, so this is the second one, sent after the tool call was
    // settled; its last message is the tool's result. It needs a run that got as far as a second
    // request.
    QString answerSeenByModel() const { return textOf(backend->request(1).last()); }

    ScriptedTool write;
    ScriptedTool read;
};

TEST_F(ApprovalsTest, ApprovedCallRunsWithItsPreview)
{
    makeWriteLoop();
    // The inner lambda copies the request because the reference is only good during this callback,
    // and the timer fires after it has returned.
    delegate.onApproval = [this](const ToolApprovalRequest& request) {
        // Decided later, from the event loop, as a click would be.
        QTimer::singleShot(0, [this, request] { loop->approve(request); });
    };
    run();
    EXPECT_EQ(*write.calls, 1);
    ASSERT_EQ(delegate.approvals.size(), 1);
    const ToolApprovalRequest& request = delegate.approvals[0];
    EXPECT_EQ(request.riskLevel, RiskLevel::write);
    // The request has an id of its own, apart from the id the model gave the call, and decisions
    // are matched by the request's id.
    EXPECT_NE(request.id.toString(), request.call.id);
    ASSERT_TRUE(request.diffPreview.has_value());
    // The middle field, the text before the change, is empty because new.txt does not exist yet.
    EXPECT_EQ(*request.diffPreview, (DiffPayload{QStringLiteral("new.txt"), QString(), QStringLiteral("hello")}));
    EXPECT_EQ(answerSeenByModel(), QStringLiteral("write_file done"));
}

TEST_F(ApprovalsTest, DenialWithAndWithoutANote)
{
    // No note and an empty note are different answers: the first gives the standard sentence, the
    // second the bare prefix with nothing after it.
    const struct {
        std::optional<QString> note;
        QString expected;
    } rows[] = {
        {std::nullopt, QStringLiteral("[DENIED] User denied this action.")},
        {QStringLiteral("use tabs"), QStringLiteral("[DENIED] use tabs")},
        {QString(), QStringLiteral("[DENIED] ")},
    };
    for (const auto& row : rows) {
        makeWriteLoop();
        delegate.onApproval = [&](const ToolApprovalRequest& request) { loop->deny(request, row.note); };
        run();
        EXPECT_EQ(*write.calls, 0);
        EXPECT_EQ(answerSeenByModel(), row.expected);
        EXPECT_EQ(delegate.statuses.last(), AgentStatus::idle());
    }
}

TEST_F(ApprovalsTest, StaleAndRepeatedDecisionsAreIgnored)
{
    makeWriteLoop();
    delegate.onApproval = [this](const ToolApprovalRequest& request) {
        // Three decisions arrive within one callback and only the middle one may count. Had the
        // first been taken, the tool would not have run; had the last, the model would have seen a
        // denial.
        ToolApprovalRequest other = request;
        other.id = QUuid::createUuid();
        loop->deny(other, QStringLiteral("stale"));
        loop->approve(request);
        loop->deny(request, QStringLiteral("too late"));
    };
    run();
    EXPECT_EQ(*write.calls, 1);
    EXPECT_EQ(answerSeenByModel(), QStringLiteral("write_file done"));
}

TEST_F(ApprovalsTest, StopWhileWaitingDeniesAndWithdrawsTheRequest)
{
    makeWriteLoop();
    // The delay lets the loop settle into waiting, so the stop meets a request that is already
    // open.
    delegate.onApproval = [this](const ToolApprovalRequest&) { QTimer::singleShot(10, [this] { cancel.cancel(); }); };
    run();
    EXPECT_EQ(*write.calls, 0);
    // The denial is written to the window and persisted, so the call has its answer, but no second
    // request carries it to the model.
    EXPECT_EQ(backend->calls(), 1);
    EXPECT_EQ(delegate.milestones(),
              QStringList({"persist:user", "status:streaming", "persist:assistant", "approval:write_file:write",
                           "withdraw:write_file", "persist:tool", "record:write_file:error", "status:idle"}));
    EXPECT_EQ(textOf(window().last()), loop_texts::kDenied + loop_texts::kDeniedByStop);
}

TEST_F(ApprovalsTest, AStopArrivingWithTheApprovalRunsNothing)
{
    makeWriteLoop();
    // Here the approval comes first and the stop follows before the tool has started. The stop
    // wins, and the result reads as in the test above.
    delegate.onApproval = [this](const ToolApprovalRequest& request) {
        loop->approve(request);
        cancel.cancel();
    };
    run();
    EXPECT_EQ(*write.calls, 0);
    EXPECT_EQ(backend->calls(), 1);
    EXPECT_EQ(textOf(window().last()), loop_texts::kDenied + loop_texts::kDeniedByStop);
    EXPECT_EQ(delegate.milestones().last(), QStringLiteral("status:idle"));
}

TEST_F(ApprovalsTest, DestroyingTheLoopWhileItWaitsEndsTheRunWithoutDeadlock)
{
    makeWriteLoop();
    // The loop is destroyed from a timer, not inside the hook, where it would vanish beneath its
    // own call.
    delegate.onApproval = [this](const ToolApprovalRequest&) { QTimer::singleShot(0, [this] { loop.reset(); }); };
    // Calls send() directly to hold the future, which has to finish even though the loop that made
    // it is gone.
    const QFuture<void> done = loop->send(QStringLiteral("go"), {}, cancel);
    waitFor(done);
    EXPECT_TRUE(done.isFinished());
    EXPECT_FALSE(loop);
    EXPECT_EQ(*write.calls, 0);
    EXPECT_EQ(delegate.milestones().last(), QStringLiteral("approval:write_file:write")); // nothing after
}

TEST_F(ApprovalsTest, ReadsRunAtOnceUnlessTurnByTurnModeIsOn)
{
    for (const bool turnByTurn : {false, true}) {
        // A new tool and a cleared approval list for each pass, or the second would also count the
        // first one's call.
        read = scriptedTool(QStringLiteral("read_file"), RiskLevel::read);
        makeLoop({callsReply({{QStringLiteral("read_file"), QStringLiteral(R"({"path":"a"})")}}), textReply(QStringLiteral("ok"))},
                 {read}, AgentLoopSettings{turnByTurn, 0.7});
        delegate.approvals.clear();
        delegate.onApproval = [this](const ToolApprovalRequest& request) { loop->approve(request); };
        run();
        EXPECT_EQ(*read.calls, 1);
        ASSERT_EQ(delegate.approvals.size(), turnByTurn ? 1 : 0);
        if (turnByTurn) {
            EXPECT_EQ(delegate.approvals[0].riskLevel, RiskLevel::read);
            EXPECT_FALSE(delegate.approvals[0].diffPreview.has_value());
        }
    }
}

TEST_F(ApprovalsTest, UnknownToolAsksAsExecuteAndFailsWhenApproved)
{
    // No tools are registered, so the loop has no risk level to look up and asks at the execute
    // level. Approval then yields an error text as the result.
    makeLoop({callsReply({{QStringLiteral("format_disk"), QStringLiteral("{}")}}), textReply(QStringLiteral("ok"))});
    delegate.onApproval = [this](const ToolApprovalRequest& request) { loop->approve(request); };
    run();
    ASSERT_EQ(delegate.approvals.size(), 1);
    EXPECT_EQ(delegate.approvals[0].riskLevel, RiskLevel::execute);
    EXPECT_EQ(answerSeenByModel(), QStringLiteral("Unknown tool: format_disk"));
}

// A name of megabytes is quoted back cut in the middle, as the card shows it, both to the model
// and in the transcript's result.
TEST_F(ApprovalsTest, AHugeUnknownToolNameIsQuotedCutInTheMiddle)
{
    // The name has 1,000,000 characters. The quoted form keeps 59 from the front and 60 from the
    // back around one ellipsis, 120 in all.
    const QString name = QString(500'000, u'a') + QString(500'000, u'z');
    const QString quoted = QStringLiteral("Unknown tool: ") + QString(59, u'a') + QChar(0x2026) + QString(60, u'z');
    makeLoop({callsReply({{name, QStringLiteral("{}")}}), textReply(QStringLiteral("ok"))});
    delegate.onApproval = [this](const ToolApprovalRequest& request) { loop->approve(request); };
    run();
    EXPECT_EQ(answerSeenByModel(), quoted);
    ASSERT_EQ(delegate.executions.size(), 1);
    EXPECT_EQ(delegate.executions[0].second.content, quoted);
    EXPECT_TRUE(delegate.executions[0].second.isError);
    EXPECT_EQ(delegate.executions[0].first.name, name) << "the call itself keeps its name";
}

// A checker that answers at once with a fixed outcome and notes the pages it was given.
class FixedChecker final : public PreviewChecker {
public:
    explicit FixedChecker(bool problems)
        : m_problems(problems)
    {
    }
    // Calls done before returning, so the loop gets its answer while it is still inside check().
    void check(const QString& filePath, double timeoutSeconds, std::function<void(PreviewCheckResult)> done) override
    {
        pages << filePath;
        timeout = timeoutSeconds;
        done({m_problems, QStringLiteral("ERROR: boom")});
    }
    QStringList pages;
    double timeout = 0;

private:
    bool m_problems;
};

TEST_F(ApprovalsTest, WrittenPagesAreCheckedAndProblemsReportedThreeTimesAtMost)
{
    auto checker = std::make_shared<FixedChecker>(true);
    // Hides the fixture's tool of the same name. At read level the call runs without approval, so
    // the test needs no hook.
    auto write = scriptedTool(QStringLiteral("write_file"), RiskLevel::read);
    QList<Reply> replies;
    // Four pages with an upper-case extension, which must still count as pages. The notes.md
    // written after them must not be checked, so four checks are expected from five writes.
    for (int i = 0; i < 4; ++i)
        replies << callsReply({{QStringLiteral("write_file"), QStringLiteral(R"({"path":"site/Page%1.HTM"})").arg(i)}});
    replies << callsReply({{QStringLiteral("write_file"), QStringLiteral(R"({"path":"notes.md"})")}});
    replies << textReply(QStringLiteral("ok"));
    makeLoop(replies, {write}, {}, checker);
    run();
    EXPECT_EQ(checker->pages.size(), 4);
    EXPECT_EQ(checker->pages[0], project.path() + QStringLiteral("/site/Page0.HTM"));
    EXPECT_EQ(checker->timeout, 3.0);
    const QStringList rows = delegate.events.filter(QStringLiteral("record:check_preview"));
    EXPECT_EQ(rows, QStringList(4, QStringLiteral("record:check_preview:error")));
    // Execution 0 is the first write and execution 1 the check that followed it. The check is
    // recorded as a call of its own, naming just the file without its folder.
    const auto& [call, result] = delegate.executions[1];
    EXPECT_EQ(call.arguments, QByteArray(R"({"path":"Page0.HTM"})"));
    EXPECT_EQ(result.callID, call.id);
    EXPECT_EQ(textOf(backend->request(1).last()),
              QStringLiteral("Automated preview check of Page0.HTM:\nERROR: boom") + loop_texts::kPreviewFollowUpEnd);
    int followUps = 0;
    for (const Message& message : window())
        followUps += textOf(message).startsWith(loop_texts::kPreviewFollowUpStart) ? 1 : 0;
    // The fourth page is checked and recorded like the others, but its problems no longer go to
    // the model, so a page that stays broken cannot keep the run going forever.
    EXPECT_EQ(followUps, 3);
}

// A checker that fails before it can answer.
class ThrowingChecker final : public PreviewChecker {
public:
    void check(const QString&, double, std::function<void(PreviewCheckResult)>) override
    {
        // Thrown instead of calling done, so the loop gets no answer and has to end the run from
        // the exception. Its text becomes the message of the error status.
        throw std::runtime_error("the page could not be opened");
    }
};

TEST_F(ApprovalsTest, AnUnexpectedFailureInARunEndsItWithAnErrorStatus)
{
    auto write = scriptedTool(QStringLiteral("write_file"), RiskLevel::read);
    makeLoop({callsReply({{QStringLiteral("write_file"), QStringLiteral(R"({"path":"index.html"})")}}),
              textReply(QStringLiteral("ok"))},
             {write}, {}, std::make_shared<ThrowingChecker>());
    run();
    ASSERT_FALSE(delegate.statuses.isEmpty());
    EXPECT_EQ(delegate.statuses.last(), AgentStatus::error(QStringLiteral("the page could not be opened")))
        << "the session must not stay streaming";
}

} // namespace
} // namespace qmtest
