/*
 * Runs the workspace model against real agent sessions with a scripted model, and checks how tabs
 * follow picked files and pending writes. A session asks for a write, its pending list changes,
 * and the workspace shows a diff tab; a decision made in the workspace or on the session turns
 * that tab into a view tab and lets the run go on. Runs proceed asynchronously, so the tests wait
 * for a pending request or the end of the run before they look at tabs or files. The first opened
 * file and the first session given to a workspace are treated differently from later ones, which
 * decides the order of the setup calls.
 */
#include "../tab_text.h"
#include "ui/workspace/workspace_model.h"

#include "agent/session/session_fixture.h"

#include <QAbstractItemModelTester>
#include <QFile>

#include <gtest/gtest.h>

namespace qmtest {
namespace {

using namespace qm;
using Kind = WorkspaceModel::ContentKind;

QString describe(const WorkspaceModel& workspace)
{
    return describeTabs(*workspace.tabs());
}

QString writeCall(const QString& path, const QString& content)
{
    // Both values go into the JSON as they are, so callers must escape them: a backslash followed
    // by n in the content arrives as a line break. Passing both to one arg() call keeps a "%2"
    // inside the path from being replaced.
    return QStringLiteral(R"({"path":"%1","content":"%2"})").arg(path, content);
}

class WorkspaceModelTest : public SessionFixture {
protected:
    // A session whose model first asks to write each (path, content) in turn, then ends.
    std::unique_ptr<AgentSession> writingSession(const QList<std::pair<QString, QString>>& writes)
    {
        QList<Reply> replies;
        for (const auto& [path, content] : writes)
            replies << callsReply({{QStringLiteral("write_file"), writeCall(path, content)}});
        // The closing text reply has no tool call, which lets the run end after the last write is
        // decided.
        replies << textReply(QStringLiteral("Done."));
        return makeSession(std::make_shared<ScriptedBackend>(replies));
    }

    bool waitForPending(const AgentSession& session, qsizetype count = 1)
    {
        // The count must match exactly; waiting for 1 does not succeed while two requests are
        // pending.
        return waitUntil([&] { return session.pendingApprovals().size() == count; });
    }

    QUrl fileUrl(const QString& name) const { return QUrl::fromLocalFile(project.filePath(name)); }

    // Lives in the fixture, so it is destroyed after the sessions that the tests hold as local
    // variables.
    WorkspaceModel workspace;
    // Must come after workspace, since it takes the tab model from it. It checks the model's
    // signals and indexes on every change and aborts on an inconsistency, so each test here also
    // covers the row moves and removals.
    QAbstractItemModelTester tabsTester{workspace.tabs(), QAbstractItemModelTester::FailureReportingMode::Fatal};
};

TEST_F(WorkspaceModelTest, AcceptingFromTheDiffTabWritesAndTurnsItIntoAViewInPlace)
{
    project.write(QStringLiteral("page.html"), "<p>old</p>\n");
    auto session = writingSession({{QStringLiteral("page.html"), QStringLiteral("<p>new</p>\\n")}});
    // Uses up the first write of the opened file, which opens no tab. Without it, page.html below
    // would be swallowed and only other.txt would open.
    workspace.setOpenedFileUrl({});
    workspace.setActiveSession(session.get());
    workspace.setOpenedFileUrl(fileUrl(QStringLiteral("page.html")));
    // No file of this name was written; a view tab opens all the same.
    workspace.setOpenedFileUrl(fileUrl(QStringLiteral("other.txt")));
    EXPECT_EQ(describe(workspace), QStringLiteral("page.html other.txt*"));

    session->send(QStringLiteral("Change the page."));
    ASSERT_TRUE(waitForPending(*session));
    // The relative path names the file in the project folder, so its view tab is replaced.
    EXPECT_EQ(describe(workspace), QStringLiteral("other.txt ~page.html*"));
    EXPECT_EQ(workspace.activeKind(), Kind::Diff);
    EXPECT_EQ(workspace.activeDiffPath(), QStringLiteral("page.html"));
    EXPECT_EQ(workspace.activeUrl(), fileUrl(QStringLiteral("page.html")));
    ASSERT_TRUE(workspace.diffRows()->isReady());
    EXPECT_EQ(workspace.diffRows()->rowCount(), 3); // -old, +new, and the empty last line

    workspace.acceptDiff(session->pendingApprovals().first().id);
    // The tab changes as soon as the change is accepted, without waiting for the write. The file
    // itself is read only after the run has ended.
    EXPECT_EQ(describe(workspace), QStringLiteral("other.txt page.html*"));
    EXPECT_EQ(workspace.activeKind(), Kind::File);
    ASSERT_TRUE(waitForRunEnd(*session));
    EXPECT_EQ(TempDir::read(project.filePath(QStringLiteral("page.html"))), QByteArray("<p>new</p>\n"));
}

TEST_F(WorkspaceModelTest, RejectingFromTheDiffTabOrDecidingOnTheCardEndsTheDiffTabAlike)
{
    auto session = writingSession({{QStringLiteral("a.txt"), QStringLiteral("A")}, {QStringLiteral("b.txt"), QStringLiteral("B")}});
    workspace.setActiveSession(nullptr);
    workspace.setActiveSession(session.get());
    session->send(QStringLiteral("Write two files."));

    ASSERT_TRUE(waitForPending(*session));
    EXPECT_EQ(describe(workspace), QStringLiteral("~a.txt*"));
    // The first request must be decided before the session asks for b.txt, because each scripted
    // reply holds a single write.
    workspace.rejectDiff(session->pendingApprovals().first().id);
    EXPECT_EQ(describe(workspace), QStringLiteral("a.txt*"));

    // Waits for the tab as well as for the list, so that the check below can't run between the two
    // changes.
    ASSERT_TRUE(waitUntil([&] { return session->pendingApprovals().size() == 1 && describe(workspace).contains(u"~b.txt"); }));
    EXPECT_EQ(describe(workspace), QStringLiteral("a.txt ~b.txt*"));
    session->approve(session->pendingApprovals().first()); // the approval card's button
    // The decision went straight to the session, not through the workspace, which has to learn of
    // it from the changed list.
    EXPECT_EQ(describe(workspace), QStringLiteral("a.txt b.txt*"));

    ASSERT_TRUE(waitForRunEnd(*session));
    // The rejected file was never written, though its view tab is still open: a tab does not
    // depend on the file being there.
    EXPECT_FALSE(QFile::exists(project.filePath(QStringLiteral("a.txt"))));
    EXPECT_EQ(TempDir::read(project.filePath(QStringLiteral("b.txt"))), QByteArray("B"));
}

TEST_F(WorkspaceModelTest, ChangePendingWhenFirstShownGetsNoTabUntilTheListChanges)
{
    auto session = writingSession({{QStringLiteral("a.txt"), QStringLiteral("A")}});
    session->send(QStringLiteral("Write."));
    ASSERT_TRUE(waitForPending(*session));

    // The request was pending before the workspace got its first session, so it opens no tab.
    // Coming back to a session later does open one, as the next test shows.
    workspace.setActiveSession(session.get());
    EXPECT_EQ(describe(workspace), QString());
    EXPECT_EQ(workspace.activeKind(), Kind::Placeholder);

    // The next change of the list is acted on (the request went, so there is nothing to show).
    session->deny(session->pendingApprovals().first(), std::nullopt);
    EXPECT_EQ(describe(workspace), QString());
    ASSERT_TRUE(waitForRunEnd(*session));
    EXPECT_FALSE(QFile::exists(project.filePath(QStringLiteral("a.txt"))));
}

TEST_F(WorkspaceModelTest, StaleDiffTabsEndWhenTheSessionChangesOrAButtonFindsNothingPending)
{
    auto session = writingSession({{QStringLiteral("a.txt"), QStringLiteral("A")}});
    workspace.setActiveSession(session.get());
    session->send(QStringLiteral("Write."));
    ASSERT_TRUE(waitForPending(*session));
    const QUuid requestId = session->pendingApprovals().first().id;
    EXPECT_EQ(describe(workspace), QStringLiteral("~a.txt*"));

    // Another session: the old session's change is no longer shown as pending.
    auto other = writingSession({});
    // This session is never sent anything and has no pending request. The switch alone ends the
    // diff tab; the first session goes on waiting for its decision.
    workspace.setActiveSession(other.get());
    EXPECT_EQ(describe(workspace), QStringLiteral("a.txt*"));

    // Back to the first one: its change gets its tab again; no session at all ends it.
    workspace.setActiveSession(session.get());
    EXPECT_EQ(describe(workspace), QStringLiteral("~a.txt*"));
    workspace.setActiveSession(nullptr);
    EXPECT_EQ(describe(workspace), QStringLiteral("a.txt*"));

    // Accepting a request that is no longer shown as pending decides nothing.
    workspace.acceptDiff(requestId);
    // The request is still pending in its session, but with no active session the id leads nowhere
    // and the write stays undecided.
    EXPECT_EQ(session->pendingApprovals().size(), 1);
    // The run is still waiting for that decision, so it has to be stopped before it can end.
    session->stop();
    ASSERT_TRUE(waitForRunEnd(*session));
    EXPECT_FALSE(QFile::exists(project.filePath(QStringLiteral("a.txt"))));
}

TEST_F(WorkspaceModelTest, PicksOpenTabsAndAPickOfTheSameFileReopensItsClosedTab)
{
    const QUrl a = fileUrl(QStringLiteral("a.txt"));
    // Takes the place of the first write, so that the pick of a.txt on the next line opens a tab.
    workspace.setOpenedFileUrl({});
    workspace.setOpenedFileUrl(a);
    ASSERT_EQ(describe(workspace), QStringLiteral("a.txt*"));
    // The active id is available as text and is parsed back here. Text that is not a valid id
    // would give a null id, and the empty strip expected below would not come about.
    const QUuid id(workspace.activeTabIdText());
    workspace.closeTab(id);
    EXPECT_EQ(describe(workspace), QString());
    EXPECT_FALSE(workspace.hasTabs());

    // The value alone did not change: no tab. The pick itself reopens it.
    workspace.setOpenedFileUrl(a);
    EXPECT_EQ(describe(workspace), QString());
    workspace.openPickedFile(a);
    EXPECT_EQ(describe(workspace), QStringLiteral("a.txt*"));
}

TEST_F(WorkspaceModelTest, FirstOpenedFileWrittenByTheBindingOpensNothing)
{
    workspace.setOpenedFileUrl(fileUrl(QStringLiteral("a.txt")));
    EXPECT_EQ(describe(workspace), QString());
    workspace.setOpenedFileUrl(fileUrl(QStringLiteral("b.txt")));
    // Only b.txt is there: the file swallowed by the first write is not opened later either.
    EXPECT_EQ(describe(workspace), QStringLiteral("b.txt*"));
}

} // namespace
} // namespace qmtest
