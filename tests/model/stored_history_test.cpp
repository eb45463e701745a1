#include "content_fixtures.h"
#include "model/session_store.h"
#include "model/stored_history.h"
#include "model/stored_history_loader.h"
#include "model/stored_message.h"
#include "support/temp_dir.h"

#include <QFileInfo>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace qm {
namespace {

QMMessage row(const QString& role, const Message& message)
{
    return QMMessage::make(role, StoredMessageContent::fromMessage(message), message.timestamp, message.tokenEstimate);
}

// A store file at `path` holding one empty session; no store when it cannot be opened.
struct StoreWithSession {
    std::unique_ptr<SessionStore> store;
    QMSession session;
};
StoreWithSession storeWithSession(const QString& path)
{
    auto opened = SessionStore::open(path);
    if (!std::holds_alternative<std::unique_ptr<SessionStore>>(opened))
        return {};
    StoreWithSession made{std::move(std::get<std::unique_ptr<SessionStore>>(opened)),
                          QMSession::make(QString(), QStringLiteral("m"), QStringLiteral("b"))};
    made.store->insertSession(made.session);
    return made;
}

// A history long enough to be decoded on several threads gives the same messages in the same
// order as decoding it row by row, with the rows that do not convert left out wherever they are.
TEST(StoredHistoryTest, DecodesLikeRowByRowInOrderAndLeavesOutBadRows)
{
    const QDateTime base = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000);
    QList<QMMessage> rows;
    for (int i = 0; i < 1000; ++i) {
        Message message = Message::make(Role::user, content::Text{QStringLiteral("message %1").arg(i)});
        message.timestamp = base.addSecs(i);
        switch (i % 7) {
        case 1:
            message = Message::make(Role::tool, content::ToolResultContent{{QStringLiteral("c%1").arg(i), i % 2 == 0,
                                                                            QString(i * 50, u'x')}});
            break;
        case 2:
            message = Message::make(Role::assistant, content::Composite{QStringLiteral("text"), QStringLiteral("why"),
                                                                        {qmtest::readCall()}});
            break;
        case 3:
            rows << row(QStringLiteral("robot"), message); // an unknown role
            continue;
        case 4:
            rows << row(QStringLiteral("user"), message);
            rows.last().contentJSON = "{\"text\": ";      // damaged content
            continue;
        default:
            break;
        }
        message.tokenEstimate = i;
        rows << row(roleText(message.role), message);
    }
    QList<Message> expected;
    for (const QMMessage& each : rows) {
        if (auto message = each.toMessage())
            expected << *message;
    }

    const QList<Message> decoded = toMessages(rows);
    ASSERT_EQ(decoded.size(), expected.size());
    for (qsizetype i = 0; i < decoded.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(decoded[i].role, expected[i].role);
        EXPECT_EQ(decoded[i].content, expected[i].content) << qmtest::describe(decoded[i].content);
        EXPECT_EQ(decoded[i].timestamp, expected[i].timestamp);
        EXPECT_EQ(decoded[i].tokenEstimate, expected[i].tokenEstimate);
    }
    EXPECT_TRUE(toMessages({}).isEmpty());
    // The caller's rows are its own: decoding a shared list leaves them whole.
    EXPECT_FALSE(rows.first().contentJSON.isEmpty());
}

// The background load gives what reading and decoding on the GUI thread gives, from a store file
// (through a connection of its own, while the store's own stays open and keeps writing) and
// from an in-memory store, and its progress ends whole.
TEST(StoredHistoryTest, TheBackgroundLoadGivesTheStoredHistory)
{
    qmtest::TempDir dir;
    auto opened = SessionStore::open(dir.filePath(QStringLiteral("sessions.store")));
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<SessionStore>>(opened));
    struct Case {
        const char* name;
        std::unique_ptr<SessionStore> store;
    };
    Case cases[] = {{"store file", std::move(std::get<std::unique_ptr<SessionStore>>(opened))},
                    {"in memory", SessionStore::openInMemory()}};
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionStore& store = *c.store;
        const QMSession session = QMSession::make(QString(), QStringLiteral("m"), QStringLiteral("b"));
        store.insertSession(session);
        const QDateTime base = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000);
        for (int i = 0; i < 300; ++i) {
            Message message = Message::make(i % 2 ? Role::assistant : Role::user,
                                            content::Text{QStringLiteral("message %1 ").arg(i) + QString(i * 10, u'x')});
            message.timestamp = base.addSecs(i);
            store.appendMessage(session.id, row(roleText(message.role), message));
        }
        const QList<Message> expected = toMessages(store.messages(session.id));

        StoredHistoryLoader loader(store, session.id);
        QSignalSpy finished(&loader, &StoredHistoryLoader::finished);
        // The store's own connection writes while the load reads.
        store.appendMessage(session.id,
                            row(QStringLiteral("user"), Message::make(Role::user, content::Text{QStringLiteral("later")})));
        ASSERT_TRUE(finished.wait(10000));
        const auto history = finished.first().first().value<LoadedHistory>();
        EXPECT_TRUE(history.error.isEmpty()) << history.error.toStdString();
        ASSERT_GE(history.messages.size(), expected.size());
        for (qsizetype i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(history.messages[i].content, expected[i].content) << i;
            EXPECT_EQ(history.messages[i].timestamp, expected[i].timestamp) << i;
        }
    }
}

// A read of the store file stops as soon as it is told to, with the rows it has; a missing file
// is an error, never an empty history.
TEST(StoredHistoryTest, AFileReadStopsWhenToldAndAMissingFileIsAnError)
{
    qmtest::TempDir dir;
    const QString path = dir.filePath(QStringLiteral("sessions.store"));
    const StoreWithSession opened = storeWithSession(path);
    ASSERT_TRUE(opened.store);
    SessionStore& store = *opened.store;
    const QMSession& session = opened.session;
    for (int i = 0; i < 10; ++i)
        store.appendMessage(session.id, row(QStringLiteral("user"), Message::make(Role::user, content::Text{QStringLiteral("m")})));

    EXPECT_EQ(SessionStore::readMessages(path, session.id).size(), 10);
    int asked = 0;
    EXPECT_EQ(SessionStore::readMessages(path, session.id, [&] { return ++asked <= 3; }).size(), 3);
    EXPECT_THROW(SessionStore::readMessages(dir.filePath(QStringLiteral("gone.store")), session.id), StoreError);
    EXPECT_THROW(SessionStore::readMessages(dir.filePath(QStringLiteral("gone.store")), session.id, 1,
                                            [](QList<QMMessage>) { return true; }),
                 StoreError);
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("gone.store")))) << "a read never makes a store";
}

// A read in batches hands the rows on in order, a batch once it holds the asked bytes (a row
// larger than that alone), the rest at the end; it stops when told.
TEST(StoredHistoryTest, ABatchedReadHandsTheRowsOnInOrder)
{
    qmtest::TempDir dir;
    const QString path = dir.filePath(QStringLiteral("sessions.store"));
    const StoreWithSession opened = storeWithSession(path);
    ASSERT_TRUE(opened.store);
    SessionStore& store = *opened.store;
    const QMSession& session = opened.session;
    const QDateTime start = QDateTime::currentDateTime();
    const QList<qsizetype> sizes{1000, 1000, 1000, 5000, 1000, 1000, 1000, 1000, 10};
    QList<QMMessage> stored;
    for (qsizetype i = 0; i < sizes.size(); ++i) {
        stored << QMMessage::make(QStringLiteral("user"), StoredMessageContent::fromMessage(Message::make(
                                                               Role::user, content::Text{QString(sizes[i], QChar(char16_t(u'a' + i)))})),
                                  start.addSecs(i), {});
        store.appendMessage(session.id, stored.last());
    }

    struct Case {
        qsizetype batchBytes;
        int stopAfter; // batches taken before the read is stopped; -1 never
        QList<qsizetype> expectedBatches;
    };
    const QList<Case> cases{
        {2500, -1, {3, 1, 3, 2}},
        {2500, 2, {3, 1}},
        {1, -1, {1, 1, 1, 1, 1, 1, 1, 1, 1}},
        {1 << 20, -1, {9}},
    };
    for (const Case& c : cases) {
        QList<qsizetype> batches;
        QList<QMMessage> rows;
        SessionStore::readMessages(path, session.id, c.batchBytes, [&](QList<QMMessage> batch) {
            batches << batch.size();
            rows << batch;
            return batches.size() != c.stopAfter;
        });
        EXPECT_EQ(batches, c.expectedBatches) << c.batchBytes << " " << c.stopAfter;
        for (qsizetype i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i].id, stored[i].id) << i;
            EXPECT_EQ(rows[i].contentJSON, stored[i].contentJSON) << i;
        }
    }
}

} // namespace
} // namespace qm
