// A session whose store refuses its writes: the user is told, nothing shown is lost, and the
// next write that works stores what was kept back and clears the notice.
#include "session_fixture.h"

#include "model/sqlite_db.h"

#include <QSignalSpy>

#include <atomic>
#include <thread>

namespace qmtest {
namespace {

// The store file held by a write transaction of another connection; the session's store waits
// for no lock, so its writes fail at once with "database is locked".
class StoreFailureTest : public SessionFixture {
protected:
    void SetUp() override
    {
        auto opened = SessionStore::open(storePath(), SessionStore::Options{0});
        ASSERT_TRUE(std::holds_alternative<std::unique_ptr<SessionStore>>(opened));
        store = std::move(std::get<std::unique_ptr<SessionStore>>(opened));
    }

    void lockStore()
    {
        m_locker = std::make_unique<SqliteDb>(SqliteDb::open(storePath()));
        m_locker->exec("BEGIN IMMEDIATE");
    }
    void unlockStore()
    {
        m_locker->exec("COMMIT");
        m_locker.reset();
    }

    // Sends `text` and waits for the run's end.
    static void converse(AgentSession& session, const QString& text)
    {
        session.send(text);
        ASSERT_TRUE(waitForRunEnd(session));
        ASSERT_EQ(session.status(), AgentStatus::idle());
    }

    std::unique_ptr<SqliteDb> m_locker;
};

TEST_F(StoreFailureTest, FailedSavesAreShownOnceAndClearedByTheNextSaveThatWorks)
{
    auto backend = std::make_shared<ScriptedBackend>(
        QList<Reply>{textReply(QStringLiteral("A1")), textReply(QStringLiteral("A2")), textReply(QStringLiteral("A3"))});
    auto session = makeSession(backend);
    EXPECT_TRUE(session->storeError().isEmpty());
    QSignalSpy changes(session.get(), &AgentSession::storeErrorChanged);

    lockStore();
    converse(*session, QStringLiteral("one"));
    EXPECT_TRUE(session->storeError().startsWith(QStringLiteral("Couldn\u2019t save this conversation (")))
        << session->storeError().toStdString();
    EXPECT_TRUE(session->storeError().contains(QStringLiteral("locked"))) << session->storeError().toStdString();
    EXPECT_TRUE(session->storeError().endsWith(QStringLiteral(". Quillmoor keeps trying; until then new messages live only in memory.")));
    EXPECT_EQ(changes.size(), 1);

    // The same failure again is no news.
    converse(*session, QStringLiteral("two"));
    EXPECT_EQ(changes.size(), 1);

    unlockStore();
    converse(*session, QStringLiteral("three"));
    EXPECT_TRUE(session->storeError().isEmpty());
    EXPECT_EQ(changes.size(), 2);

    // The messages the locked store refused were kept back and written first, in order.
    const QStringList all{QStringLiteral("user|one"), QStringLiteral("assistant|A1"), QStringLiteral("user|two"),
                          QStringLiteral("assistant|A2"), QStringLiteral("user|three"), QStringLiteral("assistant|A3")};
    EXPECT_EQ(shape(session->messages()), all);
    EXPECT_EQ(shape(storedMessages(session->storedSession().id)), all);
}

TEST_F(StoreFailureTest, ASessionTheStoreRefusedAtCreationIsStoredByTheNextSaveThatWorks)
{
    lockStore();
    auto session = makeSession(std::make_shared<ScriptedBackend>(QList<Reply>{textReply(QStringLiteral("Hi."))}));
    EXPECT_TRUE(session->storeError().contains(QStringLiteral("locked"))) << session->storeError().toStdString();
    unlockStore();
    EXPECT_TRUE(store->fetchAllSessions().isEmpty());

    converse(*session, QStringLiteral("hello"));
    EXPECT_TRUE(session->storeError().isEmpty());
    const QList<QMSession> stored = store->fetchAllSessions();
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored.first().id, session->storedSession().id);
    EXPECT_EQ(stored.first().modelID, model.huggingFaceRepo);
    EXPECT_EQ(shape(storedMessages(stored.first().id)),
              (QStringList{QStringLiteral("user|hello"), QStringLiteral("assistant|Hi.")}));
}

// What the store refused is tried again by itself: once the other connection lets go, the
// messages and the session's owed fields are stored without waiting for another message.
TEST_F(StoreFailureTest, WhatWasKeptBackIsSavedOnceTheLockGoes)
{
    AgentSessionOptions options;
    options.saveRetryInterval = std::chrono::milliseconds(50);
    auto session = makeSession(std::make_shared<ScriptedBackend>(QList<Reply>{textReply(QStringLiteral("A1"))}), {},
                               options);
    lockStore();
    converse(*session, QStringLiteral("one"));
    session->switchModel(testModel(QStringLiteral("org/other"), QStringLiteral("Other"), 4096));
    EXPECT_EQ(session->unsavedMessageCount(), 2);
    EXPECT_TRUE(session->hasUnsavedChanges());
    serveEvents(std::chrono::milliseconds(200)); // retries while locked change nothing
    EXPECT_EQ(session->unsavedMessageCount(), 2);

    unlockStore();
    ASSERT_TRUE(waitUntil([&] { return session->storeError().isEmpty(); }));
    EXPECT_FALSE(session->hasUnsavedChanges());
    EXPECT_EQ(shape(storedMessages(session->storedSession().id)),
              (QStringList{QStringLiteral("user|one"), QStringLiteral("assistant|A1")}));
    const QList<QMSession> stored = store->fetchAllSessions();
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored.first().modelID, QStringLiteral("org/other"));
}

// Before closing, a last save waits for the other connection's lock until its deadline: a
// lock let go in time stores everything; one held past it leaves the messages kept back with
// the store's reason, for a later save.
TEST_F(StoreFailureTest, SavingBeforeClosingWaitsForTheLockUntilTheDeadline)
{
    auto session = makeSession(std::make_shared<ScriptedBackend>(
        QList<Reply>{textReply(QStringLiteral("A1"))}));
    lockStore();
    converse(*session, QStringLiteral("one"));
    unlockStore();

    std::thread heldTooLong = holdLockFor(std::chrono::milliseconds(600));
    const auto reason = session->saveKeptBack(QDeadlineTimer(std::chrono::milliseconds(200)));
    heldTooLong.join();
    ASSERT_TRUE(reason.has_value());
    EXPECT_TRUE(reason->contains(QStringLiteral("locked"))) << reason->toStdString();
    EXPECT_EQ(session->unsavedMessageCount(), 2);

    std::thread letGoInTime = holdLockFor(std::chrono::milliseconds(300));
    EXPECT_EQ(session->saveKeptBack(QDeadlineTimer(std::chrono::seconds(10))), std::nullopt);
    letGoInTime.join();
    EXPECT_EQ(session->unsavedMessageCount(), 0);
    EXPECT_TRUE(session->storeError().isEmpty());
    EXPECT_EQ(shape(storedMessages(session->storedSession().id)),
              (QStringList{QStringLiteral("user|one"), QStringLiteral("assistant|A1")}));
    EXPECT_EQ(store->busyTimeout(), 0) << "the store's usual wait is back";
}

} // namespace
} // namespace qmtest
