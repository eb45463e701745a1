// A resumed session reads and decodes its stored history in the background.
#include "session_fixture.h"

#include "agent/session_texts.h"

#include <QFile>
#include <QSignalSpy>
#include <QThreadPool>

namespace qmtest {
namespace {

class ResumeLoadTest : public SessionFixture {
protected:
    // Until every background load has ended and its late signals would have been served.
    static void settle()
    {
        QThreadPool::globalInstance()->waitForDone();
        serveEvents(100ms);
    }
};

// Until the history is in, nothing is sent, shown or stored; then the session takes messages and
// the loop's window holds the history before them.
TEST_F(ResumeLoadTest, NothingIsTakenBeforeTheHistoryIsIn)
{
    const QMSession stored = storeConversation(3);
    auto backend = std::make_shared<ScriptedBackend>(QList<Reply>{textReply(QStringLiteral("Sure."))});
    auto session = makeSession(backend, stored);
    QSignalSpy loading(session.get(), &AgentSession::loadingChanged);
    EXPECT_TRUE(session->isLoading());
    EXPECT_FALSE(session->acceptsMessages());
    EXPECT_TRUE(session->messages().isEmpty());

    session->send(QStringLiteral("too early"));
    EXPECT_FALSE(session->isBusy());
    EXPECT_TRUE(session->messages().isEmpty());
    EXPECT_EQ(store->messageCount(stored.id), 6);

    ASSERT_TRUE(waitUntil([&] { return !session->isLoading(); }));
    EXPECT_GE(loading.count(), 1);
    EXPECT_TRUE(session->acceptsMessages());
    EXPECT_EQ(session->loadProgress(), 1.0);
    ASSERT_EQ(session->messages().size(), 6);
    EXPECT_EQ(rowText(session->messages().first()), QStringLiteral("question 0"));
    EXPECT_EQ(session->status(), AgentStatus::idle());

    session->send(QStringLiteral("now"));
    ASSERT_TRUE(waitForRunEnd(*session));
    const QList<Message> window = backend->request(0);
    ASSERT_EQ(window.size(), 1 + 6 + 1);
    EXPECT_EQ(textOf(window[1]), QStringLiteral("question 0"));
    EXPECT_EQ(textOf(window.last()), QStringLiteral("now"));
    EXPECT_EQ(store->messageCount(stored.id), 8);
}

// A session closed while its history loads goes at once; the load ends on its own and nothing
// reaches a session made after it, nor the store.
TEST_F(ResumeLoadTest, ASessionClosedWhileLoadingLeavesNothingBehind)
{
    const QMSession big = storeConversation(40, 200'000);
    const QMSession small = storeConversation(2);
    auto backend = std::make_shared<ScriptedBackend>();

    auto first = makeSession(backend, big);
    ASSERT_TRUE(first->isLoading());
    modelTester.reset();
    first.reset();
    auto second = makeSession(backend, small);
    settle();
    ASSERT_FALSE(second->isLoading());
    EXPECT_EQ(shape(second->messages()), shape(storedMessages(small.id)));
    EXPECT_EQ(store->messageCount(big.id), 80);

    // The store may go first too: the load reads through a connection of its own.
    auto third = makeSession(backend, big);
    modelTester.reset();
    second.reset();
    store.reset();
    third.reset();
    settle();
}

// A model chosen while the history loads is marked after that history, as a switch in a loaded
// conversation is.
TEST_F(ResumeLoadTest, AModelSwitchWhileLoadingIsMarkedAfterTheHistory)
{
    const QMSession stored = storeConversation(1);
    auto session = makeSession(std::make_shared<ScriptedBackend>(), stored);
    session->switchModel(testModel(QStringLiteral("org/other"), QStringLiteral("Other")));
    ASSERT_TRUE(waitUntil([&] { return !session->isLoading(); }));
    EXPECT_EQ(shape(session->messages()), (QStringList{QStringLiteral("user|question 0"),
                                                        QStringLiteral("assistant|answer 0 ") + QString(40, u'a'),
                                                        QStringLiteral("system|notice:") + session_texts::kModelSwitchStart
                                                            + QStringLiteral("Other")}));
}

// A store that cannot be read any more gives an error the user sees, and the session takes no
// message that would continue a conversation it could not show.
TEST_F(ResumeLoadTest, AnUnreadableHistoryIsAnErrorAndTakesNoMessage)
{
    const QMSession stored = storeConversation(2);
    ASSERT_TRUE(QFile::remove(store->path()));
    auto session = makeSession(std::make_shared<ScriptedBackend>(), stored);
    ASSERT_TRUE(waitUntil([&] { return !session->isLoading(); }));
    EXPECT_EQ(session->status().kind, AgentStatus::Kind::error);
    EXPECT_TRUE(session->errorMessage().startsWith(session_texts::kHistoryUnreadable)) << session->errorMessage().toStdString();
    EXPECT_FALSE(session->acceptsMessages());
    session->send(QStringLiteral("hello"));
    EXPECT_TRUE(session->messages().isEmpty());
    EXPECT_FALSE(session->isBusy());
}

} // namespace
} // namespace qmtest
