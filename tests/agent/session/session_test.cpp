/*
 * Runs whole conversations through a session on a scripted backend, with a real project folder and
 * a real store file, and compares what the transcript shows, what the store keeps and what window
 * each model call receives. A test scripts the replies in the order the loop will ask for them,
 * sends a message and then serves events until the run ends, because send returns long before the
 * answer is complete. Checks placed directly after a call, with no wait between, pin down what the
 * session does at once. Transcript and store are expected to differ in places, so neither can
 * stand in for the other.
 */
#include "session_fixture.h"

#include "agent/session_texts.h"

#include <QFile>
#include <QSignalSpy>

namespace qmtest {
namespace {

using SessionTest = SessionFixture;

// Follows one request through a read, an approved write and a denied command, then resumes it. The
// live transcript has nine rows but the store eight: the first turn's text and its read_file call
// are two rows on screen and one stored message.
TEST_F(SessionTest, WholeRequestIsStoredAsTheLoopHandsItAndResumesWithTheSameTranscript)
{
    project.write(QStringLiteral("notes.txt"), "remember the milk\n");
    // Four replies for four model calls, since each tool result sends the loop back to the model.
    // The first one mixes reasoning, text and a call with the id "r1", so that all three can be
    // looked for in the store later.
    auto backend = std::make_shared<ScriptedBackend>(QList<Reply>{
        Reply{Step::reasoning(QStringLiteral("Look first.")), Step::text(QStringLiteral("Reading.")),
              Step::fragment(0, QStringLiteral("r1"), QStringLiteral("read_file"), QStringLiteral(R"({"path":"notes.txt"})")),
              Step::done()},
        callsReply({{QStringLiteral("write_file"), QStringLiteral(R"({"path":"out.txt","content":"milk"})")}}),
        callsReply({{QStringLiteral("run_command"), QStringLiteral(R"({"command":"touch ran.txt"})")}}),
        textReply(QStringLiteral("Wrote out.txt; the command was not run.")),
    });
    // Both outlive the block below, whose end destroys the session; what is read afterwards comes
    // from the store and not from a live session.
    QUuid sessionId;
    QList<Message> liveTranscript;
    {
        auto session = makeSession(backend);
        sessionId = session->storedSession().id;
        // Connected before the message is sent, so that the first approval request is already
        // answered; with nobody deciding, the run would wait at write_file and never end.
        decideApprovals(*session);
        QSignalSpy written(session.get(), &AgentSession::fileWritten);
        session->send(QStringLiteral("Copy the note to out.txt and run touch."));
        ASSERT_TRUE(waitForRunEnd(*session));

        EXPECT_EQ(session->status(), AgentStatus::idle());
        EXPECT_TRUE(session->pendingApprovals().isEmpty());
        EXPECT_EQ(TempDir::read(project.filePath(QStringLiteral("out.txt"))), QByteArray("milk"));
        EXPECT_FALSE(QFile::exists(project.filePath(QStringLiteral("ran.txt"))));
        // One signal for three tool calls: neither the read nor the denied command counts as a
        // written file.
        ASSERT_EQ(written.size(), 1);
        EXPECT_EQ(written[0][0].toUrl(), QUrl::fromLocalFile(project.filePath(QStringLiteral("out.txt"))));

        // The transcript shows the user message, each streamed turn, and each executed call; a
        // turn's text comes before its calls, as the resumed transcript shows it.
        liveTranscript = session->messages();
        // Row 5 is the result of write_file. Its wording is taken from the row itself, so this
        // comparison fixes its role and place but not its text; the stored copy must then match
        // that text.
        EXPECT_EQ(shape(liveTranscript),
                  (QStringList{QStringLiteral("user|Copy the note to out.txt and run touch."),
                               QStringLiteral("assistant|Reading."),
                               QStringLiteral("assistant|call:read_file"),
                               QStringLiteral("tool|remember the milk\n"),
                               QStringLiteral("assistant|call:write_file"),
                               QStringLiteral("tool|") + textOf(liveTranscript[5]),
                               QStringLiteral("assistant|call:run_command"),
                               QStringLiteral("tool|[DENIED] not now"),
                               QStringLiteral("assistant|Wrote out.txt; the command was not run.")}));
        // The reasoning has to be checked on the content itself, because shape compares roles and
        // visible text and would not notice its loss.
        const auto& firstTurn = std::get<content::Composite>(liveTranscript[1].content);
        EXPECT_EQ(firstTurn.reasoning, QStringLiteral("Look first."));
    }

    // The store holds exactly what the loop handed over: the user message, every assistant turn
    // with its calls, every tool result.
    const QList<Message> stored = storedMessages(sessionId);
    // The read_file call has no line here: it sits inside the "Reading." message, and rowText
    // gives such a composite's text without its calls.
    EXPECT_EQ(shape(stored),
              (QStringList{QStringLiteral("user|Copy the note to out.txt and run touch."),
                           QStringLiteral("assistant|Reading."),
                           QStringLiteral("tool|remember the milk\n"),
                           QStringLiteral("assistant|call:write_file"), // calls alone read back as calls
                           QStringLiteral("tool|") + textOf(liveTranscript[5]),
                           QStringLiteral("assistant|call:run_command"),
                           QStringLiteral("tool|[DENIED] not now"),
                           QStringLiteral("assistant|Wrote out.txt; the command was not run.")}));
    // Looks inside the composite for what shape leaves out. The id and the raw argument bytes must
    // survive storage unchanged.
    const auto& storedTurn = std::get<content::Composite>(stored[1].content);
    EXPECT_EQ(storedTurn.reasoning, QStringLiteral("Look first."));
    ASSERT_EQ(storedTurn.toolCalls.size(), 1);
    EXPECT_EQ(storedTurn.toolCalls[0].id, QStringLiteral("r1"));
    EXPECT_EQ(storedTurn.toolCalls[0].arguments, QByteArray(R"({"path":"notes.txt"})"));
    // Index 6 is the result of the denied run_command, so a refusal by the user is stored as an
    // error result.
    EXPECT_TRUE(std::get<content::ToolResultContent>(stored[6].content).result.isError);

    // Resumed from a store opened anew, on another model, the session shows the stored history
    // once it has loaded, and a message sent then follows that history in the model's window.
    store.reset();
    // Puts a new SessionStore on the same path in place of the old one, so the history below has
    // to come from the file and not from anything the old object held.
    openStore();
    const QList<QMSession> sessions = store->fetchAllSessions();
    ASSERT_EQ(sessions.size(), 1);
    // makeSession passes this fixture member to the session, so it must change before the session
    // is made.
    model = testModel(QStringLiteral("org/coder-14b"), QStringLiteral("Coder 14B"));
    auto resumedBackend = std::make_shared<ScriptedBackend>(QList<Reply>{textReply(QStringLiteral("Yes."))});
    auto resumed = makeSession(resumedBackend, sessions[0]);
    ASSERT_TRUE(waitUntil([&] { return !resumed->isLoading(); }));
    // The resumed transcript follows the stored messages, so it has eight rows where the live one
    // had nine.
    EXPECT_EQ(shape(resumed->messages()), shape(stored));
    // Before any model call the token bar shows the size of the resumed window: the system
    // prompt and the history, as the loop estimates them.
    std::int64_t historyCost = 0;
    // Adds up the history alone; the system prompt is what must lift the reported figure above
    // this sum.
    for (const Message& message : stored)
        historyCost += message.messageTokenCost();
    // Waits again although loading has ended, because the estimate may arrive later than the
    // history.
    ASSERT_TRUE(waitUntil([&] { return resumed->tokenUsed() > historyCost; })) << resumed->tokenUsed();
    EXPECT_EQ(resumed->tokenLimit(), model.contextLength);
    resumed->send(QStringLiteral("Did it work?"));
    ASSERT_TRUE(waitForRunEnd(*resumed));
    const QList<Message> window = resumedBackend->request(0);
    // One system prompt, eight stored messages and the new question: ten in all.
    ASSERT_EQ(window.size(), 1 + stored.size() + 1);
    EXPECT_EQ(window[0].role, Role::system);
    EXPECT_EQ(shape(window.mid(1, stored.size())), shape(stored));
    EXPECT_EQ(textOf(window.last()), QStringLiteral("Did it work?"));
    EXPECT_EQ(resumedBackend->config(0).model, QStringLiteral("org/coder-14b"));
    // Resuming on another model also rewrites the session's stored record, which named the 7B
    // model until now.
    EXPECT_EQ(store->fetchAllSessions()[0].modelID, QStringLiteral("org/coder-14b"));
    EXPECT_EQ(store->fetchAllSessions()[0].backendID, QStringLiteral("scripted"));
    // Two more than before, the new question and its answer: 8 + 2 = 10. A resume that stored its
    // history again would give 18.
    EXPECT_EQ(store->messageCount(sessionId), stored.size() + 2);
}

// A stored session without messages must load to an ordinary empty one, with no rows, no token
// count and no trace in the next window.
TEST_F(SessionTest, ResumingAnEmptyConversationSeedsNothing)
{
    QMSession empty = QMSession::make(project.path(), QStringLiteral("org/old"), QStringLiteral("old-backend"));
    store->insertSession(empty);
    auto backend = std::make_shared<ScriptedBackend>(QList<Reply>{textReply(QStringLiteral("Hi."))});
    auto session = makeSession(backend, empty);
    ASSERT_TRUE(waitUntil([&] { return !session->isLoading(); }));
    EXPECT_TRUE(session->messages().isEmpty());
    // Leaves time for a late token report; without this pause the zero below could pass just
    // because nothing had arrived yet.
    serveEvents(50ms);
    EXPECT_EQ(session->tokenUsed(), 0); // nothing seeded, nothing to count
    session->send(QStringLiteral("Hello"));
    ASSERT_TRUE(waitForRunEnd(*session));
    // mid(1) drops the system prompt, which leaves the new message as the whole conversation.
    EXPECT_EQ(shape(backend->request(0)).mid(1), QStringList{QStringLiteral("user|Hello")});
}

// Covers both sides of the busy state: a message sent during a run is lost and not queued, while
// one sent right after stop is accepted even if the stopped run has yet to wind down.
TEST_F(SessionTest, ASecondSendWhileBusyIsDroppedAndASendAfterStopRunsAfterTheStoppedRun)
{
    // The stall keeps the first reply open after "Thinking", so the run cannot end by itself and
    // the sends below surely meet a busy session.
    auto backend = std::make_shared<ScriptedBackend>(QList<Reply>{
        Reply{Step::text(QStringLiteral("Thinking")), Step::stall()},
        textReply(QStringLiteral("Second answer.")),
    });
    auto session = makeSession(backend);
    QSignalSpy busy(session.get(), &AgentSession::busyChanged);
    session->send(QStringLiteral("first"));
    // No events have been served yet, so send itself must set the busy state; that is what makes
    // the next send a dropped one.
    EXPECT_TRUE(session->isBusy());
    session->send(QStringLiteral("again")); // dropped: the first is not yet running
    ASSERT_TRUE(waitUntil([&] { return session->streamingText() == u"Thinking"; }));
    session->send(QStringLiteral("while streaming")); // dropped
    // Besides the dropped messages, the text still streaming is missing too: it is in
    // streamingText and becomes a row later.
    EXPECT_EQ(shape(session->messages()), QStringList{QStringLiteral("user|first")});

    session->stop();
    // stop takes effect before any event is served, so the user can send again without waiting for
    // the worker.
    EXPECT_EQ(session->status(), AgentStatus::idle());
    EXPECT_FALSE(session->isBusy());
    session->send(QStringLiteral("second"));
    EXPECT_TRUE(session->isBusy());
    ASSERT_TRUE(waitForRunEnd(*session));
    // One call for each accepted message; a queued "again" or "while streaming" would have asked
    // for a third reply.
    EXPECT_EQ(backend->calls(), 2);
    // The text streamed before the stop stays as a row, ahead of the second message, although that
    // turn never finished.
    EXPECT_EQ(shape(session->messages()),
              (QStringList{QStringLiteral("user|first"), QStringLiteral("assistant|Thinking"),
                           QStringLiteral("user|second"), QStringLiteral("assistant|Second answer.")}));
    // The stopped turn is not stored; both user messages and the finished turn are.
    EXPECT_EQ(shape(storedMessages(session->storedSession().id)),
              (QStringList{QStringLiteral("user|first"), QStringLiteral("user|second"),
                           QStringLiteral("assistant|Second answer.")}));
    // Two runs that each turn busy on and off make four changes; the check is a lower bound, so
    // further signals do no harm.
    EXPECT_GE(busy.size(), 4);
}

// An error ends its run but not the session: the next message is taken and clears the error
// status.
TEST_F(SessionTest, AfterAnErrorTheNextMessageStartsANewRun)
{
    auto backend = std::make_shared<ScriptedBackend>(
        QList<Reply>{Reply{Step::fail(QStringLiteral("server went away"))}, textReply(QStringLiteral("Back."))});
    auto session = makeSession(backend);
    session->send(QStringLiteral("one"));
    ASSERT_TRUE(waitForRunEnd(*session));
    EXPECT_EQ(session->status(), AgentStatus::error(QStringLiteral("server went away")));
    EXPECT_EQ(session->statusKind(), AgentSession::Status::Error);
    session->send(QStringLiteral("two"));
    ASSERT_TRUE(waitForRunEnd(*session));
    EXPECT_EQ(session->status(), AgentStatus::idle());
    // One call per message, so the failed request was not tried again by itself.
    EXPECT_EQ(backend->calls(), 2);
}

// A stop must not leave the loop waiting for a decision, nor a card on screen that could still be
// approved.
TEST_F(SessionTest, StopWhileAnApprovalWaitsWithdrawsTheCardAndDeniesTheCall)
{
    auto backend = std::make_shared<ScriptedBackend>(QList<Reply>{
        callsReply({{QStringLiteral("run_command"), QStringLiteral(R"({"command":"touch ran.txt"})")}},
                   QStringLiteral("I will create it."))});
    auto session = makeSession(backend);
    QSignalSpy withdrawn(session.get(), &AgentSession::approvalWithdrawn);
    session->send(QStringLiteral("run it"));
    ASSERT_TRUE(waitUntil([&] { return session->status().kind == AgentStatus::Kind::awaitingApproval; }));
    ASSERT_EQ(session->pendingApprovals().size(), 1);
    // What the model wrote before asking stays in view while the card waits (the streaming bubble
    // shows only while streaming).
    EXPECT_EQ(shape(session->messages()),
              (QStringList{QStringLiteral("user|run it"), QStringLiteral("assistant|I will create it.")}));
    // The text has moved into a row, so it must be gone from the stream or it would be shown
    // twice.
    EXPECT_TRUE(session->streamingText().isEmpty());
    // Copied before the stop, which empties the pending list, to compare with the id the signal
    // carries.
    const QUuid requestId = session->pendingApprovals()[0].id;
    session->send(QStringLiteral("dropped while waiting"));
    session->stop();
    ASSERT_TRUE(waitForRunEnd(*session));
    // Waited for separately, because stop may already have set the idle status and the wait above
    // can then return before the signal arrives.
    ASSERT_TRUE(waitUntil([&] { return withdrawn.size() == 1; }));
    EXPECT_EQ(withdrawn[0][0].toUuid(), requestId);
    EXPECT_TRUE(session->pendingApprovals().isEmpty());
    EXPECT_FALSE(QFile::exists(project.filePath(QStringLiteral("ran.txt"))));
    // The first row and two lookups are checked instead of the full list, which leaves open what
    // rows the denied call adds.
    EXPECT_EQ(shape(session->messages()).first(), QStringLiteral("user|run it"));
    EXPECT_TRUE(shape(session->messages()).contains(QStringLiteral("assistant|I will create it.")));
    EXPECT_FALSE(shape(session->messages()).contains(QStringLiteral("user|dropped while waiting")));
}

// A second click on the same card, or one that comes late, must not decide anything again or
// disturb the run.
TEST_F(SessionTest, ApprovingTwiceChangesNothingTheSecondTime)
{
    auto backend = std::make_shared<ScriptedBackend>(QList<Reply>{
        callsReply({{QStringLiteral("write_file"), QStringLiteral(R"({"path":"a.txt","content":"x"})")}}),
        textReply(QStringLiteral("ok"))});
    auto session = makeSession(backend);
    session->send(QStringLiteral("write"));
    ASSERT_TRUE(waitUntil([&] { return !session->pendingApprovals().isEmpty(); }));
    // A copy, since the first approval takes the request off the pending list and the second call
    // still needs it.
    const ToolApprovalRequest request = session->pendingApprovals()[0];
    session->approve(request);
    EXPECT_EQ(session->status(), AgentStatus::streaming());
    // Both spies are made after the first approval and no events are served before the counts are
    // read, so any signal counted comes from the second approval.
    QSignalSpy approvals(session.get(), &AgentSession::pendingApprovalsChanged);
    QSignalSpy status(session.get(), &AgentSession::statusChanged);
    session->approve(request);
    EXPECT_EQ(approvals.size(), 0);
    EXPECT_EQ(status.size(), 0);
    ASSERT_TRUE(waitForRunEnd(*session));
    EXPECT_EQ(TempDir::read(project.filePath(QStringLiteral("a.txt"))), QByteArray("x"));
}

TEST_F(SessionTest, ChangedSettingsReachTheLoop)
{
    project.write(QStringLiteral("a.txt"), "x");
    auto backend = std::make_shared<ScriptedBackend>(QList<Reply>{
        callsReply({{QStringLiteral("read_file"), QStringLiteral(R"({"path":"a.txt"})")}}), textReply(QStringLiteral("ok"))});
    auto session = makeSession(backend);
    AppSettings settings;
    // With default settings a read is not asked about: in the first test read_file ran although
    // decideApprovals would have denied it. A pending read_file therefore proves that the setting
    // arrived.
    settings.turnByTurnMode = true; // reads wait for the user too
    session->applySettings(settings);
    session->send(QStringLiteral("read it"));
    ASSERT_TRUE(waitUntil([&] { return !session->pendingApprovals().isEmpty(); }));
    EXPECT_EQ(session->pendingApprovals()[0].call.name, QStringLiteral("read_file"));
    EXPECT_EQ(session->statusKind(), AgentSession::Status::AwaitingApproval);
    // A denial without a note. The loop goes on after it and takes the second reply, which ends
    // the run.
    session->deny(session->pendingApprovals()[0], std::nullopt);
    ASSERT_TRUE(waitForRunEnd(*session));
}

// Goes through three switches: before any message, to the same repository, and to another one in
// mid-conversation. The model's limit follows each time, but the notice appears for the last
// alone.
TEST_F(SessionTest, ModelSwitchAddsItsNoticeOnlyForAnotherModelInAConversation)
{
    auto backend = std::make_shared<ScriptedBackend>(
        QList<Reply>{textReply(QStringLiteral("one")), textReply(QStringLiteral("two"))});
    auto session = makeSession(backend);
    EXPECT_EQ(session->tokenLimit(), 32768);
    const QUuid id = session->storedSession().id;
    QSignalSpy modelChanged(session.get(), &AgentSession::modelChanged);

    // Before any message: no notice, but the model changes everywhere.
    session->switchModel(testModel(QStringLiteral("org/other"), QStringLiteral("Other"), 4096));
    EXPECT_TRUE(session->messages().isEmpty());
    EXPECT_EQ(session->modelId(), QStringLiteral("org/other"));
    EXPECT_EQ(session->tokenLimit(), 4096);
    // The session already has its stored record before the first message, and the switch updates
    // it.
    EXPECT_EQ(store->fetchAllSessions()[0].modelID, QStringLiteral("org/other"));
    EXPECT_EQ(modelChanged.size(), 1);

    session->send(QStringLiteral("hi"));
    ASSERT_TRUE(waitForRunEnd(*session));
    EXPECT_EQ(backend->config(0).model, QStringLiteral("org/other"));
    EXPECT_EQ(session->tokenLimit(), 4096) << "the loop's token reports keep the model's budget";
    // The question and its answer, so two rows; the later checks measure against this count.
    const qsizetype rows = session->messages().size();

    // The same repository again (under another name): no notice; the limit still follows.
    session->switchModel(testModel(QStringLiteral("org/other"), QStringLiteral("Other renamed"), 8000));
    // Models are told apart by repository and not by display name, so a new name alone is no
    // switch.
    EXPECT_EQ(session->messages().size(), rows);
    EXPECT_EQ(session->tokenLimit(), 8000);

    // Another repository in a conversation: the notice, shown but never stored.
    session->switchModel(testModel(QStringLiteral("org/third"), QStringLiteral("Third"), 16000));
    ASSERT_EQ(session->messages().size(), rows + 1);
    EXPECT_EQ(session->messages().last().role, Role::system);
    EXPECT_EQ(rowText(session->messages().last()), QStringLiteral("notice:Now using Third"));
    // Still "hi" and "one"; a stored notice would make it three.
    EXPECT_EQ(store->messageCount(id), 2);
    EXPECT_EQ(store->fetchAllSessions()[0].modelID, QStringLiteral("org/third"));

    session->send(QStringLiteral("again"));
    ASSERT_TRUE(waitForRunEnd(*session));
    EXPECT_EQ(backend->config(1).model, QStringLiteral("org/third"));
    // The notice is for the user: the model's next window must not contain it, even though it
    // stands in the transcript between the two questions.
    for (const Message& message : backend->request(1))
        EXPECT_FALSE(std::holds_alternative<content::Notice>(message.content));
}

// Shows that rows and stored messages can differ both ways: turns without visible text are stored
// but not shown, and the closing notice is shown but not stored.
TEST_F(SessionTest, NoticesAndCommittedTextAreShownButNeverStored)
{
    // A reply of tool-call markup alone leaves no row; three empty replies end in the notice.
    auto backend = std::make_shared<ScriptedBackend>(QList<Reply>{
        textReply(QStringLiteral("<tool_call>{\"name\": \"x\"}</tool_call>")), Reply{Step::done()},
        Reply{Step::done()}, Reply{Step::done()}});
    auto session = makeSession(backend);
    session->send(QStringLiteral("hello"));
    ASSERT_TRUE(waitForRunEnd(*session));
    // This run uses up the three empty replies. The first ended after the markup reply, which is
    // why no notice stands between the two user rows.
    session->send(QStringLiteral("again"));
    ASSERT_TRUE(waitForRunEnd(*session));
    // Three rows against the six stored messages counted below.
    EXPECT_EQ(shape(session->messages()),
              (QStringList{QStringLiteral("user|hello"), QStringLiteral("user|again"),
                           QStringLiteral("assistant|") + session_texts::kEmptyResponse}));
    // Two user messages and four turns.
    EXPECT_EQ(store->messageCount(session->storedSession().id), 6);
}

} // namespace
} // namespace qmtest
