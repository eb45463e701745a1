// Messages of megabytes (a pasted file) are encoded and written for the store off the GUI thread:
// they are stored whole and in order with the messages around them, a save before closing waits
// for an encoding or a write still under way, and a session with nothing left to store says so.
#include "session_fixture.h"

#include "agent/stored_row_encoding.h"
#include "model/stored_message.h"

#include <QSignalSpy>

namespace qmtest {
namespace {

class LargeMessageStoreTest : public SessionFixture {};

TEST_F(LargeMessageStoreTest, LargeRowsAreEncodedInTheBackgroundAndSmallOnesAtOnce)
{
    const QString pasted(kBackgroundEncodeSize, u'p');
    struct Case {
        const char* name;
        Message message;
        bool background;
    };
    const QList<Case> cases{
        {"short text", Message::make(Role::user, content::Text{QStringLiteral("hi")}), false},
        {"just under", Message::make(Role::user, content::Text{pasted.left(kBackgroundEncodeSize - 1)}), false},
        {"pasted file", Message::make(Role::user, content::Text{pasted}), true},
        {"tool result", Message::make(Role::tool, content::ToolResultContent{{QStringLiteral("c"), false, pasted}}), true},
        {"call arguments",
         Message::make(Role::assistant,
                       content::ToolCalls{{{QStringLiteral("c"), QStringLiteral("write_file"), pasted.toUtf8()}}}),
         true},
        {"image", Message::make(Role::user, content::UserInput{QStringLiteral("look"), {QByteArray(kBackgroundEncodeSize, 'i')}}),
         true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(contentSize(c.message) >= kBackgroundEncodeSize, c.background) << c.name;
        QFuture<QMMessage> row = encodeStoredRow(c.message);
        if (!c.background)
            EXPECT_TRUE(row.isFinished()) << c.name;
        row.waitForFinished();
        const QMMessage expected = QMMessage::make(roleText(c.message.role), StoredMessageContent::fromMessage(c.message),
                                                   c.message.timestamp, c.message.tokenEstimate);
        EXPECT_EQ(row.result().contentJSON, expected.contentJSON) << c.name;
        EXPECT_EQ(row.result().role, expected.role) << c.name;
        EXPECT_EQ(row.result().timestamp, expected.timestamp) << c.name;
    }
}

TEST_F(LargeMessageStoreTest, APastedFileIsStoredWholeAndInOrder)
{
    const QString pasted = QStringLiteral("line of a pasted file\n").repeated(4 * kBackgroundEncodeSize / 22);
    auto session = makeSession(std::make_shared<ScriptedBackend>(
        QList<Reply>{textReply(QStringLiteral("Read it.")), textReply(QStringLiteral("Done."))}));
    QSignalSpy counts(session.get(), &AgentSession::unsavedMessageCountChanged);
    session->send(pasted);
    ASSERT_TRUE(waitForRunEnd(*session));
    session->send(QStringLiteral("and now?"));
    ASSERT_TRUE(waitForRunEnd(*session));
    ASSERT_TRUE(waitUntil([&] { return session->unsavedMessageCount() == 0; }));
    EXPECT_FALSE(counts.isEmpty());
    EXPECT_TRUE(session->storeError().isEmpty());

    const QList<Message> stored = storedMessages(session->storedSession().id);
    EXPECT_EQ(shape(stored), (QStringList{QStringLiteral("user|") + pasted, QStringLiteral("assistant|Read it."),
                                          QStringLiteral("user|and now?"), QStringLiteral("assistant|Done.")}));
}

// The row of a pasted file is written by a connection of its own, which waits for a lock another
// process holds instead of failing after the GUI connection's short wait: no failure is shown,
// and the messages after it wait their turn.
TEST_F(LargeMessageStoreTest, ALargeRowWaitsForTheLockOffTheGuiThread)
{
    const QString pasted(2 * kBackgroundEncodeSize, u'p');
    auto session = makeSession(std::make_shared<ScriptedBackend>(
        QList<Reply>{textReply(QStringLiteral("first")), textReply(QStringLiteral("second"))}));
    session->send(QStringLiteral("hi"));
    ASSERT_TRUE(waitForRunEnd(*session));
    ASSERT_TRUE(waitUntil([&] { return session->unsavedMessageCount() == 0; }));
    QStringList errors;
    QObject::connect(session.get(), &AgentSession::storeErrorChanged, [&] { errors << session->storeError(); });

    std::thread holder = holdLockFor(std::chrono::milliseconds(400));
    session->send(pasted);
    ASSERT_TRUE(waitForRunEnd(*session));
    ASSERT_TRUE(waitUntil([&] { return session->unsavedMessageCount() == 0; }));
    holder.join();
    EXPECT_EQ(errors, QStringList()) << "the window was never told of a failure";
    EXPECT_EQ(shape(storedMessages(session->storedSession().id)),
              (QStringList{QStringLiteral("user|hi"), QStringLiteral("assistant|first"), QStringLiteral("user|") + pasted,
                           QStringLiteral("assistant|second")}));
    // Written in the order they were made, not only sorted so.
    SqliteDb reader = SqliteDb::open(storePath(), SqliteDb::Mode::readOnly);
    SqliteStatement rows(reader, "SELECT length(contentJSON) > 100000 FROM message ORDER BY pk");
    QList<std::int64_t> large;
    while (rows.step())
        large << rows.integer(0);
    EXPECT_EQ(large, (QList<std::int64_t>{0, 0, 1, 0}));
}

// While one session's large row is written in the background, holding the store's lock longer
// than the GUI connection waits, another session goes on: its writes wait for that write instead
// of failing on our own lock, nothing is shown as not saved and nothing is lost, also when the
// window closes meanwhile.
TEST_F(LargeMessageStoreTest, OtherSessionsWaitForALargeRowInsteadOfFailing)
{
    const QString pasted(40 * kBackgroundEncodeSize, u'p');
    auto large = makeSession(std::make_shared<ScriptedBackend>(QList<Reply>{}));
    auto other = makeSession(std::make_shared<ScriptedBackend>(QList<Reply>{}));
    QStringList errors;
    for (AgentSession* session : {large.get(), other.get()}) {
        QObject::connect(session, &AgentSession::storeErrorChanged, [&errors, session] {
            if (!session->storeError().isEmpty())
                errors << session->storeError();
        });
    }
    QStringList sent;
    const auto talk = [&] {
        sent << QStringLiteral("message %1").arg(sent.size());
        other->send(sent.last());
        return waitForRunEnd(*other);
    };
    large->send(pasted);
    // The other session keeps talking while the large row is written.
    do {
        ASSERT_TRUE(talk());
    } while (large->unsavedMessageCount() > 0 && sent.size() < 200);
    ASSERT_TRUE(waitForRunEnd(*large));

    // Closing while the next large row is written: what waits for it is saved, not given up.
    large->send(pasted);
    ASSERT_TRUE(talk());
    for (AgentSession* session : {other.get(), large.get()})
        EXPECT_EQ(session->saveKeptBack(QDeadlineTimer(0)), std::nullopt);
    EXPECT_EQ(other->unsavedMessageCount(), 0);
    ASSERT_TRUE(waitForRunEnd(*large));
    ASSERT_TRUE(waitUntil([&] { return large->unsavedMessageCount() == 0 && other->unsavedMessageCount() == 0; }));
    EXPECT_EQ(errors, QStringList()) << "a failure to save was shown";

    QStringList expected;
    for (const QString& text : sent)
        expected << QStringLiteral("user|") + text << QStringLiteral("assistant|(script ended)");
    EXPECT_EQ(shape(storedMessages(other->storedSession().id)), expected);
    EXPECT_EQ(storedMessages(large->storedSession().id).size(), 4);
}

TEST_F(LargeMessageStoreTest, SavingBeforeClosingWaitsForAnEncodingUnderWay)
{
    const QString pasted(8 * kBackgroundEncodeSize, u'x');
    auto session = makeSession(std::make_shared<ScriptedBackend>(QList<Reply>{textReply(QStringLiteral("ok"))}));
    session->send(pasted);
    ASSERT_TRUE(waitForRunEnd(*session));
    // Whatever is still encoding is written by the save, not left behind.
    EXPECT_EQ(session->saveKeptBack(QDeadlineTimer(0)), std::nullopt);
    EXPECT_EQ(session->unsavedMessageCount(), 0);
    EXPECT_EQ(shape(storedMessages(session->storedSession().id)),
              (QStringList{QStringLiteral("user|") + pasted, QStringLiteral("assistant|ok")}));
}

} // namespace
} // namespace qmtest
