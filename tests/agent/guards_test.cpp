/*
 * Plays scripted model replies through an agent loop and checks the guards that step in: announced
 * but unmade changes, empty replies, edits of files not yet read and repeated failed edits. Each
 * loop test queues its replies, runs one message to its end and then compares what the backend was
 * sent with what the delegate was told. Requests and replies are both counted from zero, so
 * request(n) shows how the loop reacted to reply n - 1. A reply too many or too few therefore
 * shows in the number of backend calls.
 */
#include "loop_fixture.h"

#include "agent/loop_texts.h"
#include "agent/run_checks.h"

namespace qmtest {
namespace {

class GuardsTest : public LoopFixture {};

// Gives the name and JSON arguments of one edit call for callsReply. Both values are pasted in
// unescaped, so they must not hold quotes or backslashes. Tests vary old to make successive edits
// of one path differ.
std::pair<QString, QString> edit(const QString& path, const QString& old = QStringLiteral("x"))
{
    return {QStringLiteral("edit_file"), QStringLiteral(R"({"path":"%1","old_string":"%2","new_string":"y"})").arg(path, old)};
}

// The second field marks the result as an error, which is what makes the edit count as failed; the
// call itself still runs and is counted.
ScriptedTool failingEdit()
{
    return scriptedTool(QStringLiteral("edit_file"), RiskLevel::read, [](const QByteArray&, const CancellationToken&) {
        return ToolResult{{}, true, QStringLiteral("old_string not found in the file.")};
    });
}

TEST(RunChecksTest, UnmadeChangePhrases)
{
    // The rows fix the limits of the matching: upper case still counts, while a report in the past
    // tense and "letme" written as one word do not.
    const struct {
        const char* text;
        bool expected;
    } rows[] = {
        {"I'll update the file now.", true},
        {"LET'S go", true},
        {"Here's the updated version", true},
        {"I\u2019ll update it", false}, // typographic apostrophe
        {"I updated the file.", false},
        {"letme", false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(describesUnmadeChange(QString::fromUtf8(row.text)), row.expected) << row.text;
}

TEST_F(GuardsTest, UnmadeChangeIsNudgedOnce)
{
    // The second reply again only announces work. A second nudge would lead to a third call,
    // answered by the backend's placeholder reply, and the count below would be 3.
    makeLoop({textReply(QStringLiteral("I'll update the file now.")), textReply(QStringLiteral("I'll do it."))});
    run();
    EXPECT_EQ(backend->calls(), 2);
    EXPECT_EQ(textOf(backend->request(1).last()), loop_texts::kUnmadeChangeNudge);
    EXPECT_EQ(backend->request(1).last().role, Role::user);
    EXPECT_EQ(delegate.persisted.size(), 3); // the nudge is never stored
    EXPECT_EQ(delegate.statuses.last(), AgentStatus::idle());
}

TEST_F(GuardsTest, EmptyRepliesAreNudgedTwiceThenTheNoticeShows)
{
    // A reply of white space counts as empty just like one without any text. The first two empty
    // replies each bring another call, and the third ends the run with the notice.
    makeLoop({textReply(QStringLiteral(" \n")), {Step::done()}, {Step::done()}});
    run();
    EXPECT_EQ(backend->calls(), 3);
    EXPECT_EQ(textOf(backend->request(2).last()), loop_texts::kContinueNudge);
    EXPECT_EQ(delegate.events.count(QStringLiteral("emptyNotice")), 1);
    EXPECT_EQ(delegate.statuses.last(), AgentStatus::idle());
}

TEST_F(GuardsTest, NoEmptyNoticeAfterTheRunHasActed)
{
    auto read = scriptedTool(QStringLiteral("read_file"), RiskLevel::read);
    // One tool call and three empty replies make four calls: the two nudges still happen, but
    // after a tool has run the third empty reply ends the run silently.
    makeLoop({callsReply({{QStringLiteral("read_file"), QStringLiteral("{}")}}), {Step::done()}, {Step::done()}, {Step::done()}},
             {read});
    run();
    EXPECT_EQ(backend->calls(), 4);
    EXPECT_EQ(delegate.events.count(QStringLiteral("emptyNotice")), 0);
}

TEST_F(GuardsTest, EditOfAnUnreadFileIsTurnedAwayOnceWithItsContent)
{
    project.write(QStringLiteral("src/a.js"), "let a = 1;\n");
    auto editTool = scriptedTool(QStringLiteral("edit_file"), RiskLevel::read);
    auto read = scriptedTool(QStringLiteral("read_file"), RiskLevel::read);
    // The read names "./src/a.js" and the edits "src/a.js"; that read does not spare the first
    // edit from being turned away. The second edit passes because the content has been handed over
    // by then.
    makeLoop({callsReply({{QStringLiteral("read_file"), QStringLiteral(R"({"path":"./src/a.js"})")}}),
              callsReply({edit(QStringLiteral("src/a.js"))}), callsReply({edit(QStringLiteral("src/a.js"), QStringLiteral("z"))}),
              textReply(QStringLiteral("Done."))},
             {editTool, read});
    run();
    EXPECT_EQ(*editTool.calls, 1); // the first edit was turned away, the second ran
    // Request 2 follows the rejected edit. Its last two messages are the tool result with the
    // rejection and, after it, a message with the file's content.
    const QList<Message> second = backend->request(2);
    EXPECT_EQ(textOf(second[second.size() - 2]),
              loop_texts::kRejectionStart + QStringLiteral("src/a.js") + loop_texts::kRejectionEnd);
    EXPECT_EQ(textOf(second.last()), loop_texts::kContentStart + QStringLiteral("src/a.js") + loop_texts::kContentEnd
                                         + QStringLiteral("let a = 1;\n"));
    // A rejected edit is reported to the delegate as a failed execution although the tool was
    // never invoked.
    EXPECT_TRUE(delegate.events.contains(QStringLiteral("record:edit_file:error")));
}

TEST_F(GuardsTest, GuardLetsMissingFilesAndWrittenFilesThroughAndStopsAfterThree)
{
    // Four existing files, one more than the guard turns away in a run, so the fourth shows where
    // it stops.
    for (const char* name : {"a", "b", "c", "d"})
        project.write(QString::fromLatin1(name), "x\n");
    auto editTool = scriptedTool(QStringLiteral("edit_file"), RiskLevel::read);
    auto write = scriptedTool(QStringLiteral("write_file"), RiskLevel::read);
    makeLoop({callsReply({edit(QStringLiteral("missing"))}),
              callsReply({edit(QStringLiteral("a")), edit(QStringLiteral("b")), edit(QStringLiteral("c")), edit(QStringLiteral("d"))}),
              callsReply({{QStringLiteral("write_file"), QStringLiteral(R"({"path":"n"})")}}), callsReply({edit(QStringLiteral("n"))}),
              textReply(QStringLiteral("Done."))},
             {editTool, write});
    run();
    // missing runs; a, b, c are turned away; d runs and ends the batch; n was written before.
    EXPECT_EQ(*editTool.calls, 3);
}

TEST_F(GuardsTest, ThirdFailedEditOfOnePathStopsTheRun)
{
    // The file is read first under the same path, so the guard for unread files stays out of the
    // way and all three edits reach the failing tool.
    project.write(QStringLiteral("a.txt"), "content\n");
    auto read = scriptedTool(QStringLiteral("read_file"), RiskLevel::read);
    auto editTool = failingEdit();
    makeLoop({callsReply({{QStringLiteral("read_file"), QStringLiteral(R"({"path":"a.txt"})")}}),
              callsReply({edit(QStringLiteral("a.txt"), QStringLiteral("1"))}), callsReply({edit(QStringLiteral("a.txt"), QStringLiteral("2"))}),
              callsReply({edit(QStringLiteral("a.txt"), QStringLiteral("3"))}), textReply(QStringLiteral("never"))},
             {read, editTool});
    run();
    // One read and three edits; the fifth reply, "never", must stay unplayed.
    EXPECT_EQ(backend->calls(), 4);
    ASSERT_EQ(delegate.assistantTexts.size(), 1);
    EXPECT_EQ(delegate.assistantTexts[0], loop_texts::kStopStart + QStringLiteral("3") + loop_texts::kStopMiddle
                                              + QStringLiteral("a.txt") + loop_texts::kStopEnd);
    EXPECT_EQ(delegate.statuses.last(), AgentStatus::idle());
    // Follow-ups with the file after the first two failures only.
    EXPECT_TRUE(textOf(backend->request(2).last()).startsWith(loop_texts::kFollowUpStart + QStringLiteral("a.txt")));
    // Request 2 follows the first failure and request 3 the second, each ending with the
    // follow-up.
    EXPECT_TRUE(textOf(backend->request(3).last()).endsWith(QStringLiteral("content\n")));
    // After the third failure the window ends with that edit's tool result: neither a follow-up
    // nor the stop text comes after it.
    EXPECT_EQ(window().last().role, Role::tool);
}

TEST_F(GuardsTest, SuccessfulWriteResetsTheFailureCount)
{
    QList<Reply> replies{callsReply({{QStringLiteral("read_file"), QStringLiteral(R"({"path":"a"})")}})};
    int n = 0;
    // The counter makes each old_string unique: fail0, fail1, ok2, fail3, fail4. There are four
    // failures, but never more than two since the last success, so the limit of three is not
    // reached.
    for (const char* step : {"fail", "fail", "ok", "fail", "fail"})
        replies << callsReply({edit(QStringLiteral("a"), QStringLiteral("%1%2").arg(QString::fromLatin1(step)).arg(n++))});
    replies << textReply(QStringLiteral("Done."));
    auto read = scriptedTool(QStringLiteral("read_file"), RiskLevel::read);
    auto editTool = scriptedTool(QStringLiteral("edit_file"), RiskLevel::read, [](const QByteArray& args, const CancellationToken&) {
        // The quote before ok ties the match to the start of a value, here "ok2".
        const bool ok = args.contains("\"ok");
        return ToolResult{{}, !ok, ok ? QStringLiteral("edited") : QStringLiteral("old_string not found")};
    });
    makeLoop(replies, {read, editTool});
    run();
    EXPECT_EQ(*editTool.calls, 5);
    EXPECT_TRUE(delegate.assistantTexts.isEmpty());
    // One read, five edits and the closing text.
    EXPECT_EQ(backend->calls(), 7);
}

TEST_F(GuardsTest, LongFileContentIsCut)
{
    // Of the 10000 characters the first 8000 are passed on, followed by the truncation mark. The
    // edit comes without a read, so it is turned away and the content is sent.
    project.write(QStringLiteral("big.txt"), QByteArray(10000, 'a'));
    auto editTool = scriptedTool(QStringLiteral("edit_file"), RiskLevel::read);
    makeLoop({callsReply({edit(QStringLiteral("big.txt"))}), textReply(QStringLiteral("ok"))}, {editTool});
    run();
    EXPECT_EQ(textOf(backend->request(1).last()),
              loop_texts::kContentStart + QStringLiteral("big.txt") + loop_texts::kContentEnd + QString(8000, u'a')
                  + QStringLiteral("\n…(truncated)"));
}

} // namespace
} // namespace qmtest
