/*
 * Drives an AgentPanelModel against sessions fed by scripted replies and checks what its
 * transcript, approvals, composer, streaming and selection expose. A reply is a list of steps; one
 * that ends in a stall holds the run in its streaming state until the test stops it, so that live
 * state can be examined. The fixture owns the panel, while each test makes its own session and
 * attaches it through show(). Results come in through the event loop, so tests wait on a condition
 * before reading them, and flush the streaming model before looking at the bubble.
 */
#include "agent/session/session_fixture.h"
#include "backends/postprocess/tool_call_markup.h"
#include "ui/agent/agent_panel_model.h"
#include "ui/agent/message_images.h"

#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>

namespace qmtest {
namespace {

// Encodes a tiny image in memory, which gives the tests bytes that really decode, to set beside
// bytes that do not.
QByteArray smallPng()
{
    QImage image(8, 6, QImage::Format_RGB32);
    // The constructor leaves the pixels uninitialized, so they get a defined colour before they
    // are encoded.
    image.fill(Qt::blue);
    QByteArray bytes;
    // The buffer writes straight into the array it points to, so bytes holds the PNG once save()
    // returns, and it must outlive the buffer.
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// The session is a local of the test body and the panel a member of the fixture, so the panel
// outlives the session it was given.
class PanelModelTest : public SessionFixture {
protected:
    // Attaches a panel to the session with item-model checkers on its lists.
    void show(AgentSession& session)
    {
        panel.setSession(&session);
        // Fatal mode ends the test program at the first inconsistent signal or index. A test that
        // calls show() therefore also checks the row signals of both lists, without any
        // expectation of its own.
        transcriptTester = std::make_unique<QAbstractItemModelTester>(
            panel.transcript(), QAbstractItemModelTester::FailureReportingMode::Fatal);
        approvalsTester = std::make_unique<QAbstractItemModelTester>(
            panel.approvals(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    }

    // Goes through index() and data(), the way a view reads the model, so the tests see what the
    // delegates get.
    QVariant role(int row, int role) { return panel.transcript()->index(row).data(role); }
    QStringList kinds()
    {
        QStringList out;
        for (int row = 0; row < panel.transcript()->rowCount(); ++row)
            out << role(row, TranscriptViewModel::KindRole).toString();
        return out;
    }
    // Name and status of every tool row, in transcript order.
    QStringList toolOutcomes()
    {
        QStringList out;
        for (int row = 0; row < panel.transcript()->rowCount(); ++row) {
            // One turn can hold several calls, so the nested lists are flattened: a turn with two
            // calls followed by a turn with one gives three entries.
            for (const QVariant& entry : role(row, TranscriptViewModel::ToolRowsRole).toList()) {
                const QVariantMap map = entry.toMap();
                // The enum's meta-object turns the status into its name, which gives entries such
                // as read_file:succeeded. For a value without a name valueToKey returns null, and
                // nothing would follow the colon.
                out << map.value("name").toString() + u':'
                        + QString::fromLatin1(QMetaEnum::fromType<ToolRowStatus>().valueToKey(
                            int(map.value("status").value<ToolRowStatus>())));
            }
        }
        return out;
    }

    // Declared before the testers, so it is destroyed after them and the models they watch are
    // still there when they go.
    AgentPanelModel panel;
    std::unique_ptr<QAbstractItemModelTester> transcriptTester;
    std::unique_ptr<QAbstractItemModelTester> approvalsTester;
};

// Four replies make up one run: a read, a command that gets denied, a write that gets approved,
// and a closing text. After each tool outcome the session asks the backend again, so the order of
// the list is the order of the turns.
TEST_F(PanelModelTest, ARunGrowsTheTranscriptRowByRowWithRealToolOutcomes)
{
    project.write(QStringLiteral("a.txt"), "alpha\n");
    // The first reply mixes reasoning, text and a call. It is the only one with reasoning, so the
    // later searches by ReasoningRole can find just its row.
    auto backend = std::make_shared<ScriptedBackend>(QList<Reply>{
        {Step::reasoning(QStringLiteral("look first")), Step::text(QStringLiteral("Reading.")),
         Step::fragment(0, QStringLiteral("r1"), QStringLiteral("read_file"), QStringLiteral(R"({"path":"a.txt"})")),
         Step::done()},
        callsReply({{QStringLiteral("run_command"), QStringLiteral(R"({"command":"rm -rf build"})")}}),
        callsReply({{QStringLiteral("write_file"), QStringLiteral(R"({"path":"b.txt","content":"new"})")}}),
        textReply(QStringLiteral("Done <img src=\"http://example.com/x.png\">")),
    });
    auto session = makeSession(backend);
    show(*session);
    // Set up after show(), so that a reset caused by attaching the session is not counted. Zero at
    // the end means the rows were only inserted or changed, which lets a view keep its delegates
    // and scroll position.
    QSignalSpy resets(panel.transcript(), &QAbstractItemModel::modelReset);

    // The first card is denied, the second approved, as the buttons would; the composite row's
    // disclosure is opened as soon as it appears and must stay open.
    QStringList cards;
    QObject::connect(panel.approvals(), &ApprovalListModel::countChanged, &panel, [&] {
        // The count also changes when an answered card leaves the list, and then there may be no
        // card at index 0 to read.
        if (panel.approvals()->rowCount() == 0)
            return;
        const QModelIndex card = panel.approvals()->index(0);
        cards << card.data(ApprovalListModel::BadgeRole).toString() + u'|'
                + card.data(ApprovalListModel::SummaryRole).toString() + u'|'
                + (card.data(ApprovalListModel::HasDiffRole).toBool() ? QStringLiteral("diff") : QStringLiteral("no diff"));
        const bool deny = card.data(ApprovalListModel::ToolNameRole).toString() == u"run_command";
        // The answer is given from the event loop, after this handler has returned, so the list is
        // not changed in the middle of its own notification. The choice is captured by value
        // because the card is read now and not again later.
        QTimer::singleShot(0, &panel, [this, deny] { deny ? panel.approvals()->deny(0) : panel.approvals()->approve(0); });
    });
    QObject::connect(panel.transcript(), &QAbstractItemModel::rowsInserted, &panel, [&](const QModelIndex&, int first, int last) {
        // Both ends of the inserted range are inclusive; a single new row arrives with first equal
        // to last.
        for (int row = first; row <= last; ++row) {
            if (!role(row, TranscriptViewModel::ReasoningRole).toString().isEmpty())
                panel.transcript()->setReasoningExpanded(row, true);
        }
    });

    // Sent through the session and not through the composer, so the blanks are kept and row 0 must
    // show them. Trimming belongs to the composer and is tested there.
    session->send(QStringLiteral("  please tidy  "));
    ASSERT_TRUE(waitForRunEnd(*session));

    EXPECT_EQ(resets.count(), 0);
    // Three calls bring only two cards, because the read runs without asking. Each entry joins
    // badge, summary and diff flag, so the write is seen to offer a diff and the command is not.
    EXPECT_EQ(cards, (QStringList{"EXECUTE|rm -rf build|no diff", "WRITE|b.txt|diff"}));
    // A denied call counts as failed but does not end the run: the write after it is still asked
    // for and carried out.
    EXPECT_EQ(toolOutcomes(), (QStringList{"read_file:succeeded", "run_command:failed", "write_file:succeeded"}));
    EXPECT_EQ(TempDir::read(project.filePath(QStringLiteral("b.txt"))), QByteArray("new"));

    const QStringList shown = kinds();
    ASSERT_FALSE(shown.isEmpty());
    EXPECT_EQ(shown.first(), QStringLiteral("userBubble"));
    EXPECT_EQ(role(0, TranscriptViewModel::TextRole).toString(), QStringLiteral("  please tidy  "));
    int composite = -1;
    // The row is found by its reasoning and not by a fixed index. If none has any, composite stays
    // at -1 and the assertion stops the test before that index is used.
    for (int row = 0; row < shown.size(); ++row) {
        if (!role(row, TranscriptViewModel::ReasoningRole).toString().isEmpty())
            composite = row;
    }
    ASSERT_GE(composite, 0);
    EXPECT_TRUE(role(composite, TranscriptViewModel::ReasoningExpandedRole).toBool());
    // The denial reaches the transcript as a failed result row.
    bool deniedRow = false;
    for (int row = 0; row < shown.size(); ++row) {
        if (shown[row] == u"toolResult" && role(row, TranscriptViewModel::ResultTextRole).toString().startsWith("[DENIED]")) {
            deniedRow = true;
            EXPECT_EQ(role(row, TranscriptViewModel::ResultSymbolRole).toString(), QStringLiteral("xmark.circle"));
        }
    }
    EXPECT_TRUE(deniedRow);
    // Markup in a reply is handed on as the characters it is.
    EXPECT_EQ(role(shown.size() - 1, TranscriptViewModel::TextRole).toString(),
              QStringLiteral("Done <img src=\"http://example.com/x.png\">"));
}

// While a resumed session's history loads, the transcript says so and the composer keeps what
// is typed but sends nothing; then the rows come and sending works.
TEST_F(PanelModelTest, AResumedSessionShowsItLoadsAndSendsNothingUntilItsHistoryIsIn)
{
    // Two exchanges are stored, which become the four rows checked below. The question and answer
    // added at the end bring the count to six.
    const QMSession stored = storeConversation(2);
    auto session = makeSession(std::make_shared<ScriptedBackend>(QList<Reply>{textReply(QStringLiteral("Ok."))}),
                               stored);
    show(*session);
    ComposerModel& composer = *panel.composer();
    // No events are handled between show() and the waitUntil() further down, so loading is still
    // under way for all the checks up to there.
    EXPECT_TRUE(panel.transcript()->loading());
    EXPECT_TRUE(panel.transcript()->loadingText().startsWith(QStringLiteral("Loading the conversation")));
    composer.setText(QStringLiteral("next question"));
    EXPECT_TRUE(composer.editorEnabled());
    EXPECT_FALSE(composer.sendEnabled());
    // The text alone would be enough to send, so the refusal here comes from the loading state.
    // Keeping the text matters as much as not sending it, since the user would otherwise lose the
    // question.
    composer.sendOrStop();
    EXPECT_EQ(composer.text(), QStringLiteral("next question"));
    EXPECT_EQ(panel.transcript()->rowCount(), 0);

    // Made before the wait, so the signal that ends the loading cannot be missed. The test asks
    // for at least one emission and leaves open how many there are.
    QSignalSpy loaded(panel.transcript(), &TranscriptViewModel::loadingChanged);
    ASSERT_TRUE(waitUntil([&] { return !panel.transcript()->loading(); }));
    EXPECT_GE(loaded.count(), 1);
    EXPECT_EQ(kinds(), (QStringList{"userBubble", "assistantTurn", "userBubble", "assistantTurn"}));
    EXPECT_TRUE(composer.sendEnabled());
    // The question typed during loading is still in the composer, and this second call with the
    // same text is the one that goes out.
    composer.sendOrStop();
    EXPECT_TRUE(composer.text().isEmpty());
    ASSERT_TRUE(waitForRunEnd(*session));
    EXPECT_EQ(panel.transcript()->rowCount(), 6);
}

// Messages are appended straight to the session's transcript without a run, so content that a run
// would hardly produce can be tried. Each message gets a row, hidden ones included, so row numbers
// follow the order of the appends: row 3 is the fourth message.
TEST_F(PanelModelTest, ResultRowsAreCutAt120CharactersAndSystemRowsShowOnlyNotices)
{
    auto session = makeSession(std::make_shared<ScriptedBackend>());
    show(*session);
    const QString longResult = QString(500, u'x');
    // Only c9 gets a result in the next message, while c10 gets none, so one turn ends up with a
    // succeeded row beside a pending one.
    session->transcript()->append(Message::make(
        Role::assistant, content::ToolCalls{{{"c9", "read_file", "[1,2]"}, {"c10", "list_directory", R"({"path":5})"}}}));
    session->transcript()->append(Message::make(Role::tool, content::ToolResultContent{{"c9", false, longResult}}));
    // The role is the same for this message and the next; the content type decides. Text from the
    // system is hidden, a Notice is shown.
    session->transcript()->append(Message::make(Role::system, content::Text{QStringLiteral("system prompt")}));
    session->transcript()->append(Message::make(Role::system, content::Notice{QStringLiteral("Now using Coder")}));
    session->transcript()->append(Message::make(Role::tool, content::Text{QStringLiteral("odd")}));
    // No call in the transcript has the id c11, yet its result still gets a row of its own.
    session->transcript()->append(Message::make(Role::tool, content::ToolResultContent{{"c11", false, "{}\r\n"}}));

    EXPECT_EQ(kinds(), (QStringList{"assistantTurn", "toolResult", "hidden", "notice", "hidden", "toolResult"}));
    // The 500 characters are cut to exactly the first 120, with no ellipsis or other mark added.
    EXPECT_EQ(role(1, TranscriptViewModel::ResultTextRole).toString(), longResult.left(120));
    EXPECT_EQ(role(5, TranscriptViewModel::ResultTextRole).toString(), QStringLiteral("{}"))
        << "a closing line break is no empty second line";
    EXPECT_EQ(role(3, TranscriptViewModel::TextRole).toString(), QStringLiteral("Now using Coder"));
    const QVariantList rows = role(0, TranscriptViewModel::ToolRowsRole).toList();
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0].toMap().value("path").toString(), QString()); // arguments not an object
    EXPECT_EQ(rows[1].toMap().value("path").toString(), QString()); // path not a string
    EXPECT_EQ(rows[0].toMap().value("status").value<ToolRowStatus>(), ToolRowStatus::succeeded); // answered later
    EXPECT_EQ(rows[1].toMap().value("status").value<ToolRowStatus>(), ToolRowStatus::pending);
}

// A row's summaries are read once when the row comes; they stay with their own calls while
// results answer them (ids repeat across turns) and the rows are drawn again.
TEST_F(PanelModelTest, ToolRowsKeepEachCallsSummaryAsResultsArrive)
{
    auto session = makeSession(std::make_shared<ScriptedBackend>());
    show(*session);
    // Gives each call as path and moreLines with a bar between them. For a command the path field
    // holds its first line, so make and test on two lines read as make with "1 more line" after
    // the bar, and arguments that are not JSON leave both sides empty.
    const auto paths = [this](int row) {
        QStringList out;
        for (const QVariant& entry : role(row, TranscriptViewModel::ToolRowsRole).toList())
            out << entry.toMap().value("path").toString() + u'|' + entry.toMap().value("moreLines").toString();
        return out;
    };
    session->transcript()->append(Message::make(
        Role::assistant, content::ToolCalls{{{"c1", "write_file", R"({"path":"a.txt","content":"x"})"},
                                             {"c2", "run_command", "{\"command\":\"make\\ntest\"}"},
                                             {"c3", "read_file", "not json"}}}));
    const QStringList first{"a.txt|", QStringLiteral("make|\u2026 1 more line"), "|"};
    EXPECT_EQ(paths(0), first);
    session->transcript()->append(Message::make(Role::tool, content::ToolResultContent{{"c2", false, "ok"}}));
    // This turn uses the id c1 again for another tool and path, and the failed result that follows
    // carries the same id. A lookup by id alone would mix the two: row 0 must keep a.txt while row
    // 2 shows b.txt.
    session->transcript()->append(
        Message::make(Role::assistant, content::ToolCalls{{{"c1", "read_file", R"({"path":"b.txt"})"}}}));
    session->transcript()->append(Message::make(Role::tool, content::ToolResultContent{{"c1", true, "no"}}));
    EXPECT_EQ(paths(0), first);
    EXPECT_EQ(paths(2), QStringList{"b.txt|"});
    EXPECT_EQ(paths(0), first) << "drawn again";
}

// Arguments of megabytes (a whole file to write, a long script) are read off the GUI thread: the
// card and the row come at once and take their summary when it is read; until then the card
// cannot be approved unseen. A name of any length shows cut.
TEST_F(PanelModelTest, HugeCallsShowAtOnceAndTakeTheirSummaryWhenRead)
{
    QString script = QStringLiteral("make\n");
    // Grows past four times kInlineSummaryBytes, which puts both argument strings well over the
    // size that is read at once. The first line stays make, the one line the summary has to show.
    while (script.size() < 4 * kInlineSummaryBytes)
        script += QStringLiteral("echo step\n");
    const QByteArray command = QJsonDocument(QJsonObject{{"command", script}}).toJson(QJsonDocument::Compact);
    const QByteArray write =
        QJsonDocument(QJsonObject{{"path", "big.txt"}, {"content", script}}).toJson(QJsonDocument::Compact);
    // A name of 1,048,576 letters with an escape character as its last one. The shown name must be
    // short and still reveal that ending, written out as visible characters.
    const QString hugeName = QString(1 << 20, u'x') + QStringLiteral("\x1b");

    // The card list is first tried by itself with requests built by hand, since showing cards
    // needs neither a session nor a run.
    ApprovalListModel cards;
    QAbstractItemModelTester cardsTester(&cards, QAbstractItemModelTester::FailureReportingMode::Fatal);
    ToolApprovalRequest request;
    request.id = QUuid::createUuid();
    request.call = ToolCall{"c1", "run_command", command};
    request.riskLevel = RiskLevel::execute;
    ToolApprovalRequest unknown;
    unknown.id = QUuid::createUuid();
    unknown.call = ToolCall{"c2", hugeName, "{}"};
    unknown.riskLevel = RiskLevel::execute;
    cards.showRequests({request, unknown});
    const auto card = [&](int row, int role) { return cards.index(row).data(role); };
    // No events have been handled since showRequests(), so a summary read on another thread has
    // not been delivered yet and the card is still in its waiting state.
    EXPECT_TRUE(card(0, ApprovalListModel::SummaryPendingRole).toBool());
    EXPECT_FALSE(card(0, ApprovalListModel::HasSummaryRole).toBool());
    EXPECT_FALSE(card(0, ApprovalListModel::ApproveEnabledRole).toBool());
    EXPECT_FALSE(card(1, ApprovalListModel::SummaryPendingRole).toBool()) << "short arguments are read at once";
    EXPECT_TRUE(card(1, ApprovalListModel::ApproveEnabledRole).toBool());
    const QString shownName = card(1, ApprovalListModel::ToolNameRole).toString();
    EXPECT_LT(shownName.size(), 130); // 120 characters, an escape written out
    EXPECT_TRUE(shownName.endsWith(QStringLiteral("\\x1b"))) << "the end of a cut name still shows";
    ASSERT_TRUE(waitUntil([&] { return !card(0, ApprovalListModel::SummaryPendingRole).toBool(); }));
    EXPECT_TRUE(card(0, ApprovalListModel::HasSummaryRole).toBool());
    EXPECT_EQ(card(0, ApprovalListModel::SummaryRole).toString(), QStringLiteral("make"));
    // Only the ending is compared, because the number of further lines depends on
    // kInlineSummaryBytes.
    EXPECT_TRUE(card(0, ApprovalListModel::SummaryMoreLinesRole).toString().endsWith(QStringLiteral(" more lines")));
    EXPECT_TRUE(card(0, ApprovalListModel::ApproveEnabledRole).toBool());

    auto session = makeSession(std::make_shared<ScriptedBackend>());
    show(*session);
    // The same large arguments now go through the transcript. Its row must carry the tool name at
    // once, and the same shortened form of the long name as the card.
    session->transcript()->append(Message::make(
        Role::assistant, content::ToolCalls{{{"c1", "write_file", write}, {"c2", hugeName, "{}"}}}));
    // Reads the row anew on each call, so that waitUntil() can see the path once it is filled in.
    // An index past the end gives an empty map and no failure.
    const auto toolRow = [&](int call) {
        return role(0, TranscriptViewModel::ToolRowsRole).toList().value(call).toMap();
    };
    EXPECT_EQ(toolRow(0).value("name").toString(), QStringLiteral("write_file")) << "the row is there at once";
    EXPECT_EQ(toolRow(1).value("name").toString(), shownName);
    ASSERT_TRUE(waitUntil([&] { return toolRow(0).value("path").toString() == u"big.txt"; }));
}

// Splits more than a million characters of reasoning and demands two things together: the joined
// blocks equal the input to the last character, and the pieces stay small.
TEST_F(PanelModelTest, LongReasoningComesInSmallBlocksThatLoseNothing)
{
    auto session = makeSession(std::make_shared<ScriptedBackend>());
    show(*session);
    QString reasoning;
    for (int line = 0; reasoning.size() < (1 << 20); ++line)
        reasoning += QStringLiteral("step %1: consider the next case\n").arg(line);
    reasoning += QString(5000, u'z'); // one line longer than a block
    session->transcript()->append(Message::make(Role::assistant, content::Composite{QStringLiteral("done"), reasoning, {}}));

    const QStringList blocks = role(0, TranscriptViewModel::ReasoningBlocksRole).toStringList();
    EXPECT_EQ(blocks.join(QString()), reasoning);
    // The text has at least 1,053,576 characters, so more than 400 blocks means fewer than about
    // 2,640 characters each on average. A split into a few giant blocks would fail here.
    EXPECT_GT(blocks.size(), 400);
    // The size limit is checked for all blocks but the last. The assertion stops at the first one
    // that is too long and names its index, where an expectation could report hundreds.
    for (qsizetype i = 0; i + 1 < blocks.size(); ++i)
        ASSERT_LE(blocks[i].size(), 2100) << i;
}

// Three runs with one reply each: the start of a tool call, reasoning alone, and plain text. Each
// reply stalls, so its state holds still until panel.stop() ends the run.
TEST_F(PanelModelTest, StreamingShowsTheIndicatorUntilVisibleTextOrReasoningArrives)
{
    auto backend = std::make_shared<ScriptedBackend>(QList<Reply>{
        {Step::text(QStringLiteral("<tool_call>{\"name\"")), Step::stall()},
        {Step::reasoning(QStringLiteral("hmm")), Step::stall()},
        {Step::text(QStringLiteral("Hello ")), Step::text(QStringLiteral("there")), Step::stall()},
    });
    auto session = makeSession(backend);
    show(*session);
    StreamingViewModel& streaming = *panel.streaming();

    // Waits on the session and not on the streaming model, because the markup of the first run is
    // never shown and a wait for visible text would time out.
    const auto runUntilStreaming = [&](const QString& text) {
        session->send(text);
        return waitUntil([&] { return !session->streamingText().isEmpty() || !session->streamingReasoning().isEmpty(); });
    };

    ASSERT_TRUE(runUntilStreaming(QStringLiteral("one")));
    // Applies what has arrived right away. Without it the checks could still see the state of the
    // previous batch.
    streaming.flush();
    EXPECT_TRUE(streaming.indicatorVisible()); // only tool-call markup so far
    EXPECT_FALSE(streaming.bubbleVisible());
    EXPECT_EQ(streaming.elapsedText(), QStringLiteral("Thinking… 0:00"));
    panel.stop();
    EXPECT_FALSE(streaming.indicatorVisible());
    EXPECT_FALSE(streaming.bubbleVisible());

    ASSERT_TRUE(runUntilStreaming(QStringLiteral("two")));
    streaming.flush();
    // Reasoning is enough to open the bubble, which then counts as thinking while its text is
    // still empty.
    EXPECT_TRUE(streaming.bubbleVisible());
    EXPECT_TRUE(streaming.thinking());
    EXPECT_EQ(streaming.text(), QString());
    panel.stop();

    ASSERT_TRUE(runUntilStreaming(QStringLiteral("three")));
    // The helper returns at the first piece, when "Hello " may be all there is, so the full text
    // is awaited before the flush.
    ASSERT_TRUE(waitUntil([&] { return session->streamingText() == u"Hello there"; }));
    streaming.flush();
    EXPECT_TRUE(streaming.bubbleVisible());
    EXPECT_FALSE(streaming.thinking());
    EXPECT_EQ(streaming.text(), QStringLiteral("Hello there"));
    panel.stop();
    EXPECT_FALSE(streaming.bubbleVisible()); // committed into the transcript
}

// A server that passes a model's own channel markup through raw (not reasoning on the server
// path): while it streams, everything from the first "<|" waits behind the indicator, and once the
// reply ends the whole text is in the transcript, a "<|" at its very end included.
TEST_F(PanelModelTest, TextHeldBackBehindAMarkerIsShownWhenTheReplyEnds)
{
    const QString reply = QStringLiteral("<|channel>thought\nplan it<channel|>The answer is 42 <|");
    // The cut after 30 characters falls five characters into the second marker, so the first piece
    // ends in a broken one. The first run stalls there, and the second gets the rest and ends by
    // itself.
    auto backend = std::make_shared<ScriptedBackend>(QList<Reply>{
        {Step::text(reply.left(30)), Step::stall()},
        {Step::text(reply.left(30)), Step::text(reply.mid(30)), Step::done()},
    });
    auto session = makeSession(backend);
    show(*session);
    StreamingViewModel& streaming = *panel.streaming();

    session->send(QStringLiteral("one"));
    ASSERT_TRUE(waitUntil([&] { return !session->streamingText().isEmpty(); }));
    streaming.flush();
    EXPECT_TRUE(streaming.indicatorVisible());
    EXPECT_FALSE(streaming.bubbleVisible());
    panel.stop();
    ASSERT_TRUE(waitForRunEnd(*session));
    // Stopping commits what had arrived, so even text that was never visible in the bubble becomes
    // the last row, broken marker included.
    EXPECT_EQ(role(panel.transcript()->rowCount() - 1, TranscriptViewModel::TextRole).toString(), reply.left(30));

    session->send(QStringLiteral("two"));
    ASSERT_TRUE(waitForRunEnd(*session));
    EXPECT_EQ(role(panel.transcript()->rowCount() - 1, TranscriptViewModel::TextRole).toString(), reply);
}

// The bubble is brought up to date from what was appended since the last batch; after every
// batch its blocks and tail must still be exactly the visible part of the whole streamed text:
// over many blocks, a line longer than several blocks, a tool call that starts in the space
// after a settled block, a new turn after the text was cleared, and many lines arriving in one
// batch (still settled in blocks of about the block length, not one block of all of them).
TEST_F(PanelModelTest, TheStreamingBubbleShowsExactlyTheVisibleTextAfterEveryBatch)
{
    // At least 2,500 characters in short lines. They are sent below one line per step, so blocks
    // settle while more text is still coming.
    QString lines;
    for (int line = 0; lines.size() < 2500; ++line)
        lines += QStringLiteral("line %1 of the reply\n").arg(line);
    QList<Step> blockThenCall;
    for (const QString& line : lines.split(u'\n', Qt::SkipEmptyParts))
        blockThenCall << Step::text(line + u'\n');
    // The call opens behind fifteen spaces and is split over two steps. Once it is recognised, the
    // spaces before it are no longer part of the visible text either, so the first run has to end
    // as lines.trimmed().
    blockThenCall << Step::text(QString(15, u' ') + u'{') << Step::text(QStringLiteral("\"name\": 1}")) << Step::stall();
    QList<Step> longLine;
    // Twelve hundred steps of ten digits make one line of 12,000 characters, which must settle in
    // blocks although no line break ever offers a place to cut.
    for (int i = 0; i < 1200; ++i)
        longLine << Step::text(QStringLiteral("0123456789"));
    longLine << Step::text(QStringLiteral("\nend of it ")) << Step::stall();
    QString manyLines;
    for (int line = 0; manyLines.size() < 30'000; ++line)
        manyLines += QStringLiteral("line %1 arrives with all the others in one piece\n").arg(line);
    auto backend = std::make_shared<ScriptedBackend>(QList<Reply>{
        blockThenCall, longLine, {Step::text(QStringLiteral("  short")), Step::stall()},
        {Step::text(manyLines), Step::text(QStringLiteral("end")), Step::stall()}});
    auto session = makeSession(backend);
    show(*session);
    StreamingViewModel& streaming = *panel.streaming();

    // Keeps the first difference only and stores lengths in place of the texts. With more than a
    // thousand steps, a failure would otherwise repeat itself many times over.
    QString mismatch;
    qsizetype longestBlock = 0;
    // Checks inside the session's own signal, so each reported change is compared and not just the
    // final state. The flush comes first because the model may otherwise be a batch behind.
    QObject::connect(session.get(), &AgentSession::streamingTextChanged, &panel, [&] {
        streaming.flush();
        for (const QString& block : streaming.blocks()->blocks())
            longestBlock = std::max(longestBlock, block.size());
        // Works out the visible part from the whole text every time, as a plain reference for the
        // model's step-by-step result. Outside the streaming state the bubble has to be empty,
        // whatever text the session still holds.
        const QString expected = session->status().kind == AgentStatus::Kind::streaming
            ? textBeforeToolCall(session->streamingText())
            : QString();
        if (mismatch.isEmpty() && streaming.text() != expected)
            mismatch = QStringLiteral("shown %1 characters, visible %2").arg(streaming.text().size()).arg(expected.size());
    });
    // Returns once the last piece of the reply is in. The endings must not occur at the end of an
    // earlier piece, or the wait would stop too soon.
    const auto runToTheEnd = [&](const QString& message, const QString& ending) {
        session->send(message);
        return waitUntil([&] { return session->streamingText().endsWith(ending); });
    };

    ASSERT_TRUE(runToTheEnd(QStringLiteral("one"), QStringLiteral("1}")));
    EXPECT_EQ(mismatch, QString());
    EXPECT_EQ(streaming.text(), lines.trimmed());
    EXPECT_GT(streaming.blocks()->rowCount(), 0);
    // Ends the stalled run, so that the next message starts a new turn with cleared text and takes
    // the next reply of the script.
    panel.stop();

    ASSERT_TRUE(runToTheEnd(QStringLiteral("two"), QStringLiteral("of it ")));
    EXPECT_EQ(mismatch, QString());
    // The line break inside the text counts as visible, but the blank after "of it" does not, so
    // the expected text ends one character before the streamed one.
    EXPECT_EQ(streaming.text(), QString(QStringLiteral("0123456789").repeated(1200) + QStringLiteral("\nend of it")));
    EXPECT_GE(streaming.blocks()->rowCount(), 2);
    EXPECT_LE(longestBlock, 2 * StreamingViewModel::kBlockChars);
    panel.stop();

    ASSERT_TRUE(runToTheEnd(QStringLiteral("three"), QStringLiteral("short")));
    EXPECT_EQ(mismatch, QString());
    // The two blanks at the start are not shown, and so short a text settles no block: all of it
    // is the tail.
    EXPECT_EQ(streaming.text(), QStringLiteral("short"));
    EXPECT_EQ(streaming.blocks()->rowCount(), 0);
    EXPECT_EQ(streaming.tail(), QStringLiteral("short"));
    panel.stop();

    // Starts again from zero because the limit is stricter here. Short lines offer places to cut,
    // so no block may exceed kBlockChars, while the unbroken line above was allowed twice that.
    longestBlock = 0;
    ASSERT_TRUE(runToTheEnd(QStringLiteral("four"), QStringLiteral("end")));
    EXPECT_EQ(mismatch, QString());
    EXPECT_EQ(streaming.text(), manyLines + QStringLiteral("end"));
    // Some 30,000 characters in at least 14 blocks come to no more than about 2,150 each on
    // average, so one large batch cannot have settled as a single piece.
    EXPECT_GE(streaming.blocks()->rowCount(), 14);
    EXPECT_LE(longestBlock, StreamingViewModel::kBlockChars);
    panel.stop();
}

// The transcript's selection lives apart from its text items: it copies while they are gone,
// a text's cursor moving elsewhere leaves it, and it goes with the streamed blocks that held it
// (a new turn's blocks reuse their keys) or with the session.
TEST_F(PanelModelTest, TheSelectionOutlivesItsTextItemUntilItsTextGoes)
{
    // Eighty lines come to 2,390 characters, enough for at least one block to settle, which the
    // wait on rowCount() below depends on.
    QString lines;
    for (int i = 0; i < 80; ++i)
        lines += QStringLiteral("streamed line %1 of the reply\n").arg(i);
    auto backend = std::make_shared<ScriptedBackend>(QList<Reply>{
        {Step::text(lines), Step::stall()}, {Step::text(QStringLiteral("next")), Step::stall()}});
    auto session = makeSession(backend);
    show(*session);
    TranscriptSelection& selection = *panel.selection();
    QSignalSpy changed(&selection, &TranscriptSelection::changed);

    // The key is a plain string and no text item with it exists in this test, which shows that the
    // selection holds its own copy of the text. The positions are given as anchor 10 and cursor 4,
    // and start() and end() put them in order.
    selection.select(QStringLiteral("m1:text:3"), 10, 4, QStringLiteral("abcdef"));
    EXPECT_EQ(selection.key(), QStringLiteral("m1:text:3"));
    EXPECT_EQ(std::pair(selection.start(), selection.end()), std::pair(4, 10)) << "a backwards drag";
    selection.select(QStringLiteral("m1:text:3"), 4, 10, QStringLiteral("abcdef"));
    EXPECT_EQ(changed.size(), 1) << "the same selection again (an item made anew) changes nothing";
    // Equal positions stand for a bare cursor. The key decides what it does: under m2:user the
    // selection of m1:text:3 stays, while 6 to 6 under its own key further down clears it.
    selection.select(QStringLiteral("m2:user"), 7, 7, QString());
    EXPECT_TRUE(selection.hasSelection()) << "another text's cursor leaves it";
    // Emptied first, so the text found afterwards can only have come from copy().
    QGuiApplication::clipboard()->clear();
    EXPECT_TRUE(selection.copy());
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("abcdef"));
    selection.select(QStringLiteral("m1:text:3"), 6, 6, QString());
    EXPECT_FALSE(selection.hasSelection()) << "its own text's cursor ends it";
    EXPECT_FALSE(selection.copy());

    // A selection in a finished row stays while a reply streams; one in the bubble goes with
    // its blocks.
    selection.select(QStringLiteral("m1:text:0"), 0, 3, QStringLiteral("abc"));
    session->send(QStringLiteral("one"));
    // The flush is part of the condition, so every try applies what has arrived and the wait ends
    // as soon as a first block has settled.
    ASSERT_TRUE(waitUntil([&] {
        panel.streaming()->flush();
        return panel.streaming()->blocks()->rowCount() > 0;
    }));
    EXPECT_EQ(selection.key(), QStringLiteral("m1:text:0"));
    selection.select(QStringLiteral("streaming:0"), 0, 8, QStringLiteral("streamed"));
    panel.stop();
    session->send(QStringLiteral("two"));
    // Waits until the new turn's text is in the bubble, so that the check which follows looks at
    // the refilled state and not at the moment of the stop.
    ASSERT_TRUE(waitUntil([&] {
        panel.streaming()->flush();
        return panel.streaming()->tail() == u"next";
    }));
    EXPECT_FALSE(selection.hasSelection()) << "the next turn's first block must not show it";
    panel.stop();

    selection.select(QStringLiteral("m1:text:0"), 0, 3, QStringLiteral("abc"));
    auto other = makeSession(backend);
    // Called without show(), so the testers stay in place and also check the lists while one
    // session is exchanged for another.
    panel.setSession(other.get());
    EXPECT_FALSE(selection.hasSelection());
}

// Takes the composer through its states in turn: idle, where Return sends; streaming, where the
// same action stops; and awaiting approval, where the editor is closed and nothing goes out.
TEST_F(PanelModelTest, ComposerSendsTrimmedStopsWithoutClearingAndWaitsDuringApprovals)
{
    auto backend = std::make_shared<ScriptedBackend>(QList<Reply>{
        {Step::text(QStringLiteral("working")), Step::stall()},
        callsReply({{QStringLiteral("run_command"), QStringLiteral(R"({"command":"ls"})")}}),
    });
    auto session = makeSession(backend);
    show(*session);
    ComposerModel& composer = *panel.composer();

    composer.setText(QStringLiteral(" \n "));
    EXPECT_FALSE(composer.sendEnabled());
    EXPECT_TRUE(composer.handleReturnKey(Qt::NoModifier)); // taken: no line break, nothing sent
    // Gives a message sent by mistake the time to appear, so that the zero count means something.
    serveEvents(50ms);
    EXPECT_EQ(session->messages().size(), 0);
    // False leaves the key to the editor, so Shift with Return can still add a line break.
    EXPECT_FALSE(composer.handleReturnKey(Qt::ShiftModifier));

    // The blanks around the text are dropped and the line break inside it is kept, as the first
    // message shows. Control held down does not keep Return from sending.
    composer.setText(QStringLiteral("\n  fix the\nbuild \t\n"));
    EXPECT_TRUE(composer.handleReturnKey(Qt::ControlModifier));
    // The run reports streaming before it calls the model: stopping earlier would leave the
    // stalled reply to the next message.
    ASSERT_TRUE(waitUntil([&] { return session->streamingText() == u"working"; }));
    EXPECT_EQ(rowText(session->messages().first()), QStringLiteral("fix the\nbuild"));
    EXPECT_EQ(composer.text(), QString());
    EXPECT_EQ(composer.sendSymbol(), QStringLiteral("stop.fill"));
    // The editor is empty, yet the button stays enabled, because during streaming it stops the run
    // and needs no text.
    EXPECT_TRUE(composer.sendEnabled());

    composer.setText(QStringLiteral("next question"));
    composer.handleReturnKey(Qt::NoModifier); // Return while streaming stops
    ASSERT_TRUE(waitUntil([&] { return session->status().kind == AgentStatus::Kind::idle; }));
    EXPECT_EQ(composer.text(), QStringLiteral("next question"));

    // The same call now sends, because the session is idle again, and it takes the draft that
    // survived the stop. The reply asks for a command, which brings up the approval.
    composer.sendOrStop();
    ASSERT_TRUE(waitUntil([&] { return session->status().kind == AgentStatus::Kind::awaitingApproval; }));
    EXPECT_FALSE(composer.editorEnabled());
    EXPECT_EQ(composer.placeholder(), QStringLiteral("Waiting for your approval…"));
    EXPECT_FALSE(composer.sendEnabled());
    // Text can still be set while the editor is closed. With something to send, the refusal below
    // comes from the waiting state and not from an empty composer.
    composer.setText(QStringLiteral("typed while waiting"));
    // A large text dropped or middle-clicked onto the closed editor is not taken either.
    EXPECT_FALSE(composer.dropLargeText(QString(kLargePasteCharacters, u'x')));
    EXPECT_FALSE(composer.pasteLargeSelection());
    EXPECT_EQ(composer.pastedTextLabel(), QString());
    const auto before = session->messages().size();
    composer.sendOrStop();
    EXPECT_EQ(session->messages().size(), before);
    EXPECT_EQ(composer.text(), QStringLiteral("typed while waiting"));
    // Answers the open card so that the run can end; it would otherwise go on waiting for a
    // decision.
    panel.approvals()->deny(0);
    ASSERT_TRUE(waitForRunEnd(*session));
}

// Tries three clipboards: a short text that is left to the editor, blanks at the size limit that
// are taken but cannot be sent, and a log of more than four million characters that goes out with
// a typed question.
TEST_F(PanelModelTest, ALargePasteWaitsBesideTheEditorAndGoesOutWhole)
{
    auto backend = std::make_shared<ScriptedBackend>(QList<Reply>{{Step::text(QStringLiteral("read it"))}});
    auto session = makeSession(backend);
    show(*session);
    ComposerModel& composer = *panel.composer();
    QString log;
    for (int line = 0; log.size() < (4 << 20); ++line)
        log += QStringLiteral("line %1 of the build log\n").arg(line);

    QGuiApplication::clipboard()->setText(QStringLiteral("a short snippet"));
    EXPECT_FALSE(composer.pasteLargeText()); // the editor pastes it
    EXPECT_EQ(composer.pastedTextLabel(), QString());
    // Exactly kLargePasteCharacters already counts as large, so the limit itself is included.
    QGuiApplication::clipboard()->setText(QString(kLargePasteCharacters, u' '));
    EXPECT_TRUE(composer.pasteLargeText());
    EXPECT_FALSE(composer.canSend()); // only blanks
    composer.removePastedText();
    EXPECT_EQ(composer.pastedTextLabel(), QString());

    QGuiApplication::clipboard()->setText(log);
    EXPECT_TRUE(composer.pasteLargeText());
    EXPECT_TRUE(composer.canSend());
    // The paste is held apart from the editor's text, which stays empty, so the editor never has
    // to lay out millions of characters.
    EXPECT_EQ(composer.text(), QString());
    EXPECT_TRUE(composer.pastedTextLabel().startsWith(QStringLiteral("Pasted text · 4."))) << composer.pastedTextLabel().toStdString();
    composer.setText(QStringLiteral("  Why does this fail?\n"));
    composer.sendOrStop();
    ASSERT_TRUE(waitForRunEnd(*session));

    // The model and the store get every character; the bubble shows the start.
    const QString sent = QStringLiteral("Why does this fail?\n") + log.trimmed();
    EXPECT_EQ(rowText(session->messages().first()), sent);
    EXPECT_EQ(rowText(backend->request(0).last()), sent);
    // A row this large is written off the GUI thread; it lands after the run may have ended.
    ASSERT_TRUE(waitUntil([&] { return session->unsavedMessageCount() == 0; }));
    ASSERT_FALSE(storedMessages(session->storedSession().id).isEmpty());
    EXPECT_EQ(rowText(storedMessages(session->storedSession().id).first()), sent);
    const QString shown = role(0, TranscriptViewModel::TextRole).toString();
    // The bound covers the closing note about the omitted characters as well, so the view gets
    // about two thousand characters out of more than four million.
    EXPECT_LT(shown.size(), 2100);
    EXPECT_TRUE(shown.startsWith(QStringLiteral("Why does this fail?\nline 0 of the build log\n")));
    EXPECT_TRUE(shown.endsWith(QStringLiteral("more characters not shown")));
    // Both parts are cleared by the send, so neither can go out a second time with the next
    // message.
    EXPECT_EQ(composer.text(), QString());
    EXPECT_EQ(composer.pastedTextLabel(), QString());
}

TEST_F(PanelModelTest, ImagesGoOutAsPngAndUndecodableOnesAreLeftOutOfTheBubble)
{
    // Gives the fixture's model vision before the session is made. The last test leaves the model
    // as it is and finds attaching disabled.
    model.capabilities = {ModelCapability::chat, ModelCapability::vision};
    auto session = makeSession(std::make_shared<ScriptedBackend>());
    show(*session);
    ComposerModel& composer = *panel.composer();
    EXPECT_TRUE(composer.attachEnabled());

    QList<PreparedImage> five;
    // The widths run from 10 to 14, which lets the images be told apart after they have been sent.
    for (int i = 0; i < 5; ++i)
        five << *prepareAttachment(QImage(QSize(10 + i, 10), QImage::Format_RGB32));
    // Five are offered and the first four are kept, widths 10 to 13. Removing the first and
    // offering the fifth again leaves 11, 12, 13 and 14, the order the sent message must have.
    composer.appendAttachments(five);
    EXPECT_EQ(composer.attachments()->rowCount(), 4);
    composer.removeAttachment(0);
    composer.appendAttachments(five.mid(4));
    EXPECT_EQ(composer.attachments()->rowCount(), 4);

    // Images are enough for a message to go out. The blanks are trimmed, so its text is empty and
    // not three spaces.
    composer.setText(QStringLiteral("   "));
    composer.sendOrStop();
    ASSERT_TRUE(waitForRunEnd(*session));
    EXPECT_EQ(composer.attachments()->rowCount(), 0);
    const auto* input = std::get_if<content::UserInput>(&session->messages().first().content);
    ASSERT_TRUE(input);
    EXPECT_EQ(input->text, QString());
    QList<int> widths;
    for (const QByteArray& png : input->imageData)
        widths << decodeImage(png)->width();
    EXPECT_EQ(widths, (QList<int>{11, 12, 13, 14}));

    // A stored message whose first image is damaged: the provider refuses it, the second decodes.
    session->transcript()->append(Message::make(Role::user, content::UserInput{{}, {QByteArray("junk"), smallPng()}}));
    const int row = panel.transcript()->rowCount() - 1;
    // The damaged image gets a URL like the other one, since the row does not decode anything; the
    // failure shows only when the provider is asked for it.
    const QStringList urls = role(row, TranscriptViewModel::ImagesRole).toStringList();
    ASSERT_EQ(urls.size(), 2);
    // The QML engine would strip this prefix and pass on the rest as the image id. The test does
    // that step itself and calls the provider directly.
    MessageImageProvider provider(panel.images());
    const QString prefix = QStringLiteral("image://qmmessage/");
    for (int i = 0; i < 2; ++i) {
        // No engine is there to take over the response, so the test owns it and frees it after
        // each round.
        std::unique_ptr<QQuickImageResponse> response(provider.requestImageResponse(urls[i].mid(prefix.size()), QSize(440, 320)));
        QSignalSpy finished(response.get(), &QQuickImageResponse::finished);
        ASSERT_TRUE(finished.wait(5000));
        // An empty error string means the image was decoded, so index 0 must report an error and
        // index 1 must not.
        EXPECT_EQ(response->errorString().isEmpty(), i == 1);
    }
}

TEST_F(PanelModelTest, WithoutVisionDropsAndPastesAddNothing)
{
    auto session = makeSession(std::make_shared<ScriptedBackend>());
    show(*session);
    ComposerModel& composer = *panel.composer();
    EXPECT_FALSE(composer.attachEnabled());
    EXPECT_EQ(composer.attachColor(), toneColor(Tone::tertiaryText));
    // The text includes the display name of the fixture's model, so a change of that name has to
    // be made here too.
    EXPECT_EQ(composer.attachTooltip(), QStringLiteral("Coder 7B can't read images — switch to a vision model"));
    // The dropped bytes are a valid PNG, so the refusal comes from the model's missing vision and
    // not from the data.
    EXPECT_FALSE(composer.dropImages({}, {smallPng()}));
    EXPECT_FALSE(composer.pasteImages());
    EXPECT_EQ(composer.pendingImages(), 0);
}

} // namespace
} // namespace qmtest
