#include "app/store_opening.h"

#include "support/temp_dir.h"
#include "support/wait.h"

#include <QCoreApplication>
#include <QDir>
#include <QLockFile>
#include <QRandomGenerator>
#include <QThread>

#include <gtest/gtest.h>

#include <optional>

namespace qmtest {
namespace {

using namespace qm;

class StoreOpeningTest : public ::testing::Test {
protected:
    QString storePath() const { return m_dir.filePath(QStringLiteral("Quillmoor/sessions.store")); }

    // Opens the store in the background and serves events until it is done.
    ModelContainer openInBackground()
    {
        std::optional<ModelContainer> result;
        StoreOpening opening(
            storePath(), SessionStore::Options{}, [&](ModelContainer container) { result = std::move(container); },
            [](const QString& error) { ADD_FAILURE() << error.toStdString(); });
        EXPECT_TRUE(opening.isRunning());
        EXPECT_TRUE(waitFor([&] { return result.has_value(); }));
        EXPECT_FALSE(opening.isRunning());
        return result ? std::move(*result) : ModelContainer{};
    }

    TempDir m_dir;
};

// The store made on the opening's thread belongs to the GUI thread once handed over: its signals
// reach the window's objects, and it keeps what is stored in it.
TEST_F(StoreOpeningTest, HandsOverAStoreOfTheGuiThread)
{
    ModelContainer container = openInBackground();
    ASSERT_TRUE(container.store);
    EXPECT_FALSE(container.store->isInMemory());
    EXPECT_EQ(container.store->thread(), QCoreApplication::instance()->thread());
    EXPECT_TRUE(container.notices.isEmpty());
    int inserted = 0;
    QObject::connect(container.store.get(), &SessionStore::sessionInserted, [&] { ++inserted; });
    container.store->insertSession(QMSession::make(QStringLiteral("/p"), QStringLiteral("m"), QStringLiteral("b")));
    EXPECT_EQ(inserted, 1);
    container = {};
    EXPECT_EQ(openInBackground().store->fetchAllSessions().size(), 1);
}

// A damaged store found in the background is set aside and a fresh one starts, with the notice.
TEST_F(StoreOpeningTest, DamagedStoreIsSetAsideInTheBackground)
{
    QByteArray garbage(8192, Qt::Uninitialized);
    QRandomGenerator(7).fillRange(reinterpret_cast<quint32*>(garbage.data()), garbage.size() / 4);
    m_dir.write(QStringLiteral("Quillmoor/sessions.store"), garbage);
    ModelContainer container = openInBackground();
    ASSERT_TRUE(container.store);
    EXPECT_FALSE(container.store->isInMemory());
    ASSERT_EQ(container.notices.size(), 1);
    EXPECT_TRUE(container.notices.first().contains(QStringLiteral("set aside"))) << container.notices.first().toStdString();
    EXPECT_EQ(QDir(m_dir.filePath(QStringLiteral("Quillmoor"))).entryList({QStringLiteral("*.corrupt-*")}).size(), 1);
}

// Another instance holds the store: the run gets an in-memory store and is told so.
TEST_F(StoreOpeningTest, StoreInUseGivesAnInMemoryStore)
{
    QDir().mkpath(m_dir.filePath(QStringLiteral("Quillmoor")));
    QLockFile other(storePath() + QStringLiteral(".lock"));
    ASSERT_TRUE(other.tryLock(0));
    ModelContainer container = openInBackground();
    ASSERT_TRUE(container.store);
    EXPECT_TRUE(container.store->isInMemory());
    ASSERT_EQ(container.notices.size(), 1);
    EXPECT_TRUE(container.notices.first().contains(QStringLiteral("will not be kept")));
}

// Quitting while the store is being opened: nothing is reported to what is gone, and the lock is
// let go with the store.
TEST_F(StoreOpeningTest, GoneBeforeTheOpeningEndsReportsNothing)
{
    bool reported = false;
    {
        StoreOpening opening(storePath(), SessionStore::Options{}, [&](ModelContainer) { reported = true; },
                             [&](const QString&) { reported = true; });
    }
    QCoreApplication::processEvents();
    EXPECT_FALSE(reported);
    QLockFile again(storePath() + QStringLiteral(".lock"));
    EXPECT_TRUE(again.tryLock(0)) << "the store opened for nobody is closed";
}

// Quitting while a large store is being checked stops the check: nothing is reported, the store
// file is left as it was, and the next start checks and opens it with everything in it.
TEST_F(StoreOpeningTest, QuittingDuringTheCheckLeavesTheStoreAsItWas)
{
    {
        ModelContainer container = openInBackground();
        const QMSession session = QMSession::make(QStringLiteral("/p"), QStringLiteral("m"), QStringLiteral("b"));
        container.store->insertSession(session);
        // Pages enough that the check takes a while.
        const QByteArray filler(256 * 1024, 'x');
        for (int i = 0; i < 20; ++i) {
            container.store->appendMessage(session.id, QMMessage::make(QStringLiteral("user"),
                                                                       StoredMessageContent{QString::fromLatin1(filler), {}, {}, {}, {}},
                                                                       QDateTime::currentDateTime(), std::nullopt));
        }
    }
    const QByteArray before = TempDir::read(storePath());
    bool reported = false;
    {
        StoreOpening opening(storePath(), SessionStore::Options{}, [&](ModelContainer) { reported = true; },
                             [&](const QString&) { reported = true; });
        opening.cancel();
        QCoreApplication::processEvents();
    }
    QCoreApplication::processEvents();
    EXPECT_FALSE(reported);
    EXPECT_TRUE(TempDir::read(storePath()) == before);
    EXPECT_TRUE(QDir(m_dir.filePath(QStringLiteral("Quillmoor"))).entryList({QStringLiteral("*.corrupt-*")}).isEmpty());
    ModelContainer again = openInBackground();
    ASSERT_TRUE(again.store);
    EXPECT_FALSE(again.store->isInMemory());
    EXPECT_EQ(again.store->fetchAllSessions().size(), 1);
}

} // namespace
} // namespace qmtest
