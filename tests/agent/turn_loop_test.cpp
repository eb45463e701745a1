/*
 * Drives the agent's turn loop with scripted model replies and counting tools, and checks what it
 * asks the model, runs, reports and keeps. A test hands makeLoop() the replies in the order the
 * model gives them, then starts the loop with run() or send(). Afterwards the backend tells which
 * requests were made, the delegate which reports arrived, the tools' counters what ran, and
 * window() which messages were kept. Delegate callbacks and scripted tool bodies act in the middle
 * of a run, for example to cancel the shared token, so they are set up before it starts.
 */
#include "loop_fixture.h"

#include "agent/loop_texts.h"

namespace qmtest {
namespace {

class TurnLoopTest : public LoopFixture {};

// A tool call with arguments that differ per turn.
Reply readCall(int n)
{
    // Replaces %1 with n, so readCall(1) asks for f1.txt. Equal numbers give identical batches,
    // which the loop treats as a repeat; a test that needs many turns must pass a new number per
    // turn.
    return callsReply({{QStringLiteral("read_file"), QStringLiteral(R"({"path":"f%1.txt"})").arg(n)}});
}

TEST_F(TurnLoopTest, ReplyWithoutToolCallsEndsTheRunIdle)
{
    makeLoop({textReply(QStringLiteral("All done."))});
    run();
    EXPECT_EQ(backend->calls(), 1);
    EXPECT_EQ(delegate.milestones(),
              QStringList({"persist:user", "status:streaming", "persist:assistant", "status:idle"}));
    EXPECT_FALSE(delegate.offGuiThread);
    const QList<Message> sent = backend->request(0);
    ASSERT_EQ(sent.size(), 2);
    EXPECT_EQ(sent[0].role, Role::system);
    EXPECT_EQ(textOf(sent[1]), QStringLiteral("do it"));
    const GenerationConfig config = backend->config(0);
    EXPECT_EQ(config.model, QStringLiteral("test-model"));
    EXPECT_EQ(config.temperature, 0.6);
    EXPECT_EQ(config.topP, 0.95);
    EXPECT_FALSE(config.maxTokens.has_value());
}

TEST_F(TurnLoopTest, RepeatedBatchIsNotRunAgain)
{
    auto read = scriptedTool(QStringLiteral("read_file"), RiskLevel::read);
    makeLoop({readCall(1), readCall(1)}, {read});
    run();
    // The second reply asks for the same read again. The model was called twice, but the batch ran
    // once, and the repeat ends the run as idle, not as an error.
    EXPECT_EQ(*read.calls, 1);
    EXPECT_EQ(backend->calls(), 2);
    EXPECT_EQ(delegate.statuses.last(), AgentStatus::idle());
    EXPECT_EQ(delegate.events.filter(QStringLiteral("record:")).size(), 1);
}

TEST_F(TurnLoopTest, RepeatIsSeenAcrossANudgeButNotInAnotherOrder)
{
    auto read = scriptedTool(QStringLiteral("read_file"), RiskLevel::read);
    const auto a = std::pair{QStringLiteral("read_file"), QStringLiteral(R"({"path":"a"})")};
    const auto b = std::pair{QStringLiteral("read_file"), QStringLiteral(R"({"path":"b"})")};
    // The order within a batch counts: b, a after a, b is a new batch and runs, which makes four
    // calls. The plain text in between does not end the run, as a fourth model call follows it,
    // nor does it make the loop forget the last batch: the final b, a adds no calls.
    makeLoop({callsReply({a, b}), callsReply({b, a}), textReply(QStringLiteral("I'll fix it now.")), callsReply({b, a})},
             {read});
    run();
    EXPECT_EQ(*read.calls, 4);
    EXPECT_EQ(backend->calls(), 4);
    EXPECT_EQ(delegate.statuses.last(), AgentStatus::idle());
}

TEST_F(TurnLoopTest, ThirtiethModelCallEndsWithTheLoopLimit)
{
    QList<Reply> replies;
    // More replies than the limit allows, so the loop and not the end of the script stops the run.
    // The paths differ, f0.txt to f39.txt, because a repeated batch would end it sooner.
    for (int i = 0; i < 40; ++i)
        replies << readCall(i);
    auto read = scriptedTool(QStringLiteral("read_file"), RiskLevel::read);
    makeLoop(replies, {read});
    run();
    EXPECT_EQ(backend->calls(), 30);
    EXPECT_EQ(*read.calls, 30); // the 30th batch still runs
    EXPECT_EQ(delegate.statuses.last(), AgentStatus::error(loop_texts::kLoopLimit));
}

TEST_F(TurnLoopTest, FailedStreamKeepsEarlierTurnsAndReportsTheError)
{
    auto read = scriptedTool(QStringLiteral("read_file"), RiskLevel::read);
    makeLoop({readCall(1), readCall(2), {Step::text(QStringLiteral("partial")), Step::fail(QStringLiteral("connection reset"))}},
             {read});
    run();
    EXPECT_EQ(delegate.statuses.last(), AgentStatus::error(QStringLiteral("connection reset")));
    const QList<Message> kept = window();
    // system, user, two assistant turns with their tool messages; the failed turn is lost
    ASSERT_EQ(kept.size(), 6);
    // One system and one user message plus two messages for each finished turn make six, so the
    // last is the second turn's tool result.
    EXPECT_EQ(kept.last().role, Role::tool);
}

TEST_F(TurnLoopTest, AFloodOfToolCallsFailsTheTurnAndKeepsWhatStreamed)
{
    // Whatever the backend: past the limit the reply is not used, and no call of it runs.
    auto read = scriptedTool(QStringLiteral("read_file"), RiskLevel::read);
    for (const std::size_t calls : {kMaxToolCallsPerReply, kMaxToolCallsPerReply + 1, std::size_t(100'000)}) {
        SCOPED_TRACE(calls);
        Reply flood{Step::text(QStringLiteral("Reading everything"))};
        // A different index for each fragment makes it a call of its own instead of a further
        // piece of the same call.
        for (std::size_t i = 0; i < calls; ++i)
            flood << Step::fragment(qint64(i), std::nullopt, QStringLiteral("read_file"), QStringLiteral("{}"));
        flood << Step::done();
        // The delegate and the counter live through all passes. Left as they were, the text and
        // counts of one pass would satisfy or spoil the checks of the next.
        delegate.statuses.clear();
        delegate.streamedText.clear();
        *read.calls = 0;
        // The closing reply is for the pass at the limit, where the tool results go back to the
        // model. The other passes end with the error before that.
        makeLoop({flood, textReply(QStringLiteral("Done."))}, {read});
        run();
        EXPECT_TRUE(delegate.streamedText.startsWith(QStringLiteral("Reading everything")));
        if (calls <= kMaxToolCallsPerReply) {
            EXPECT_EQ(*read.calls, int(calls)); // the whole batch at the limit runs
            EXPECT_EQ(delegate.statuses.last(), AgentStatus::idle());
            continue;
        }
        EXPECT_EQ(*read.calls, 0);
        EXPECT_EQ(delegate.statuses.last(),
                  AgentStatus::error(QStringLiteral("The model asked for more than %1 tool calls in one reply, so the "
                                                    "reply was not used.")
                                         .arg(kMaxToolCallsPerReply)));
        EXPECT_EQ(window().size(), 2); // system prompt and user message; the flooding turn is not kept
    }
}

TEST_F(TurnLoopTest, StopWhileStreamingDropsThePartialTurn)
{
    // The reply has no done step: it stalls after its text, so the cancellation is what ends the
    // run.
    makeLoop({{Step::text(QStringLiteral("partial")), Step::stall()}});
    delegate.onStreamedText = [this](const QString&) { cancel.cancel(); };
    run();
    EXPECT_EQ(delegate.statuses.last(), AgentStatus::idle());
    EXPECT_EQ(delegate.persisted.size(), 1); // the user message only
    EXPECT_EQ(window().size(), 2);
}

TEST_F(TurnLoopTest, StopAfterAModelCallDropsTheTurn)
{
    // The stop lands while the last chunk of the reply is reported.
    makeLoop({{Step::text(QStringLiteral("a")), Step::text(QStringLiteral("b")), Step::done()}});
    delegate.onStreamedText = [this](const QString& delta) {
        // Only the second chunk triggers the stop. The done step still follows it, so the reply is
        // complete and yet must not be kept.
        if (delta == u"b")
            cancel.cancel();
    };
    run();
    EXPECT_EQ(delegate.streamedText, QStringLiteral("ab"));
    EXPECT_EQ(delegate.statuses.last(), AgentStatus::idle());
    EXPECT_EQ(window().size(), 2);
}

TEST_F(TurnLoopTest, StopBeforeTheRunStartsMakesNoModelCall)
{
    makeLoop({textReply(QStringLiteral("never"))});
    cancel.cancel();
    run();
    EXPECT_EQ(backend->calls(), 0);
    // The user message is stored and streaming is reported even though the token is already
    // cancelled; the stop is noticed before the model is asked.
    EXPECT_EQ(delegate.milestones(), QStringList({"persist:user", "status:streaming", "status:idle"}));
}

TEST_F(TurnLoopTest, StopWhileAToolRunsLetsItFinishAndRunsNoMoreCalls)
{
    auto slow = scriptedTool(QStringLiteral("run_command"), RiskLevel::read,
                             [this](const QByteArray&, const CancellationToken&) {
                                 // The tool cancels the run from inside its own call, then returns
                                 // normally. That makes the moment of the stop exact, with no
                                 // timing involved.
                                 cancel.cancel();
                                 return ToolResult{{}, false, QStringLiteral("finished")};
                             });
    auto other = scriptedTool(QStringLiteral("read_file"), RiskLevel::read);
    makeLoop({callsReply({{QStringLiteral("run_command"), QStringLiteral("{}")}, {QStringLiteral("read_file"), QStringLiteral("{}")}})},
             {slow, other});
    run();
    EXPECT_EQ(*slow.calls, 1);
    EXPECT_EQ(*other.calls, 0);
    EXPECT_EQ(backend->calls(), 1);
    // The result of the call that was running is stored and recorded as ok; after that comes idle,
    // with no entry for read_file.
    EXPECT_EQ(delegate.milestones(), QStringList({"persist:user", "status:streaming", "persist:assistant", "persist:tool",
                                                  "record:run_command:ok", "status:idle"}));
}

TEST_F(TurnLoopTest, StopAtTheLimitStillReportsTheLimit)
{
    QList<Reply> replies;
    for (int i = 0; i < 30; ++i)
        replies << readCall(i);
    int runs = 0;
    auto read = scriptedTool(QStringLiteral("read_file"), RiskLevel::read, [&](const QByteArray&, const CancellationToken&) {
        // The stop comes during the call of the 30th and last allowed turn, so stop and limit hold
        // at the same time, and the limit is what gets reported.
        if (++runs == 30)
            cancel.cancel();
        return ToolResult{{}, false, QStringLiteral("ok")};
    });
    makeLoop(replies, {read});
    run();
    EXPECT_EQ(delegate.statuses.last(), AgentStatus::error(loop_texts::kLoopLimit));
}

TEST_F(TurnLoopTest, BatchEndsAfterASuccessfulWriteAndAfterADenial)
{
    auto write = scriptedTool(QStringLiteral("write_file"), RiskLevel::write);
    auto read = scriptedTool(QStringLiteral("read_file"), RiskLevel::read);
    const auto writeCall = std::pair{QStringLiteral("write_file"), QStringLiteral(R"({"path":"n.txt","content":"x"})")};
    // Within this test the name means this pair and hides the readCall() function above.
    const auto readCall = std::pair{QStringLiteral("read_file"), QStringLiteral(R"({"path":"n.txt"})")};
    const auto secondWrite = std::pair{QStringLiteral("write_file"), QStringLiteral(R"({"path":"m.txt","content":"y"})")};
    // The second batch writes another file, so it is no repeat of the first. In both batches the
    // read stands behind a write: the first write is approved and succeeds, the second is denied,
    // and either way the read is skipped.
    makeLoop({callsReply({writeCall, readCall}), callsReply({secondWrite, readCall}, QStringLiteral("again")),
              textReply(QStringLiteral("Done."))},
             {write, read});
    int decisions = 0;
    delegate.onApproval = [&](const ToolApprovalRequest& request) {
        if (decisions++ == 0)
            loop->approve(request);
        else
            loop->deny(request, std::nullopt);
    };
    run();
    EXPECT_EQ(*write.calls, 1);
    EXPECT_EQ(*read.calls, 0);
    ASSERT_EQ(backend->calls(), 3);
    // The model saw the denial as the answer to the second write.
    EXPECT_EQ(textOf(backend->request(2).last()), QStringLiteral("[DENIED] User denied this action."));
}

TEST_F(TurnLoopTest, FailingCallInTheMiddleOfABatchDoesNotStopIt)
{
    auto read = scriptedTool(QStringLiteral("read_file"), RiskLevel::read);
    auto failing = scriptedTool(QStringLiteral("search_files"), RiskLevel::read, [](const QByteArray&, const CancellationToken&) {
        // The true marks the result as an error. Unlike a denial, it leaves the rest of the batch
        // to run.
        return ToolResult{{}, true, QStringLiteral("exit 1")};
    });
    makeLoop({callsReply({{QStringLiteral("read_file"), QStringLiteral(R"({"path":"a"})")},
                          {QStringLiteral("search_files"), QStringLiteral("{}")},
                          {QStringLiteral("read_file"), QStringLiteral(R"({"path":"b"})")}}),
              textReply(QStringLiteral("Done."))},
             {read, failing});
    run();
    EXPECT_EQ(*read.calls, 2);
    EXPECT_EQ(*failing.calls, 1);
}

TEST_F(TurnLoopTest, CallWithoutIdCarriesOneIdEverywhere)
{
    auto read = scriptedTool(QStringLiteral("read_file"), RiskLevel::read);
    // The call arrives with neither id nor arguments, so the loop has to fill in both.
    makeLoop({{Step::fragment(0, std::nullopt, QStringLiteral("read_file"), std::nullopt), Step::done()},
              textReply(QStringLiteral("ok"))},
             {read});
    run();
    const auto& calls = std::get<content::Composite>(delegate.persisted[1].content).toolCalls;
    ASSERT_EQ(calls.size(), 1);
    const QString id = calls[0].id;
    EXPECT_EQ(id, id.toUpper());
    // fromString() gives a null id for text that is no UUID, so this proves the form of the
    // made-up id; the lines below find the same id in the tool message and the execution report.
    EXPECT_FALSE(QUuid::fromString(id).isNull());
    EXPECT_EQ(calls[0].arguments, QByteArray("{}"));
    EXPECT_EQ(std::get<content::ToolResultContent>(delegate.persisted[2].content).result.callID, id);
    EXPECT_EQ(delegate.executions[0].first.id, id);
}

TEST_F(TurnLoopTest, ImagesMakeAUserInputAndTheSystemPromptIsAddedOnce)
{
    makeLoop({textReply(QStringLiteral("one")), textReply(QStringLiteral("two"))});
    waitFor(loop->send(QStringLiteral("look"), {QByteArray("png")}, cancel));
    run(QStringLiteral("again"));
    const QList<Message> kept = window();
    // The system prompt, then a user message and an answer for each of the two sends: 1 + 2 + 2.
    ASSERT_EQ(kept.size(), 5);
    EXPECT_EQ(kept[0].role, Role::system);
    EXPECT_TRUE(std::holds_alternative<content::UserInput>(kept[1].content));
    EXPECT_TRUE(std::holds_alternative<content::Text>(kept[3].content));
    EXPECT_EQ(std::count_if(kept.begin(), kept.end(), [](const Message& m) { return m.role == Role::system; }), 1);
}

TEST_F(TurnLoopTest, TwoSendsNeverRunAtOnce)
{
    auto read = scriptedTool(QStringLiteral("read_file"), RiskLevel::read);
    makeLoop({readCall(1), textReply(QStringLiteral("first done")), textReply(QStringLiteral("second done"))}, {read});
    CancellationToken second;
    auto one = loop->send(QStringLiteral("first"), {}, cancel);
    // Started before the first is waited for, and with its own token. The expected list shows the
    // first send's whole course, idle included, before the second even stores its user message.
    auto two = loop->send(QStringLiteral("second"), {}, second);
    waitFor(one);
    waitFor(two);
    EXPECT_EQ(delegate.milestones(),
              QStringList({"persist:user", "status:streaming", "persist:assistant", "persist:tool", "record:read_file:ok",
                           "persist:assistant", "status:idle", "persist:user", "status:streaming", "persist:assistant",
                           "status:idle"}));
}

TEST_F(TurnLoopTest, WithoutADelegateTheRunGoesOnUnreported)
{
    auto read = scriptedTool(QStringLiteral("read_file"), RiskLevel::read);
    auto write = scriptedTool(QStringLiteral("write_file"), RiskLevel::write);
    makeLoop({readCall(1), callsReply({{QStringLiteral("write_file"), QStringLiteral(R"({"path":"x"})")}}),
              textReply(QStringLiteral("ok"))},
             {read, write}, {}, nullptr, false);
    run();
    EXPECT_TRUE(delegate.events.isEmpty());
    EXPECT_EQ(*read.calls, 1);
    EXPECT_EQ(*write.calls, 0); // nobody to ask: denied at once
    const QList<Message> kept = window();
    // Index 5 is the answer to the write: system, user, read turn and its result, write turn, then
    // this.
    EXPECT_TRUE(textOf(kept[5]).startsWith(QStringLiteral("[DENIED] ")));
    EXPECT_EQ(backend->calls(), 3);
}

TEST_F(TurnLoopTest, ReportsArriveInTheOrderTheLoopMadeThem)
{
    auto read = scriptedTool(QStringLiteral("read_file"), RiskLevel::read);
    // Usage is reported twice within one reply. The expected used values are the sums, 10 + 5 = 15
    // and 120 + 30 = 150, and the later one is also the token count reported before the next turn.
    makeLoop({{Step::reasoning(QStringLiteral("think")), Step::text(QStringLiteral("a")), Step::usage(10, 5),
               Step::text(QStringLiteral("b")), Step::fragment(0, QStringLiteral("c0"), QStringLiteral("read_file"), QStringLiteral("{}")),
               Step::usage(120, 30), Step::done()},
              textReply(QStringLiteral("end"))},
             {read});
    run();
    EXPECT_FALSE(delegate.offGuiThread);
    const QStringList expected{
        "persist:user", "status:streaming", "tokens:1075/8192", "commit", "reasoning:think", "text:a", "used:15", "text:b",
        "activity", "used:150", "persist:assistant", "persist:tool", "record:read_file:ok", "tokens:150/8192", "commit",
        "text:end", "persist:assistant", "status:idle"};
    ASSERT_EQ(delegate.events.size(), expected.size()) << delegate.events.join(u' ').toStdString();
    for (qsizetype i = 0; i < expected.size(); ++i) {
        // The first count is made before the model has reported usage, so only its kind is checked
        // and the figure may move; the count for the second turn is compared exactly.
        if (expected[i].startsWith(u"tokens:1075"))
            EXPECT_TRUE(delegate.events[i].startsWith(u"tokens:")) << i;
        else
            EXPECT_EQ(delegate.events[i], expected[i]) << i;
    }
    EXPECT_EQ(backend->toolNames(), QStringList({"read_file"}));
}

} // namespace
} // namespace qmtest
