// The session store under crashes, cut-short checkpoints and a full disk: every message the store
// confirmed is there at the next start, and a healthy store is never moved aside.

#include "model/model_container.h"
#include "model/session_store.h"
#include "support/temp_dir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <csignal>
#include <cstring>
#include <iostream>
#include <random>
#include <sys/mount.h>

namespace qm {
namespace {

QMMessage textMessage(int index, int bytes)
{
    const QString text = QString::number(index) + QString(bytes, QChar('a' + index % 26));
    return QMMessage::make("user", StoredMessageContent{text, {}, {}, {}, {}}, QDateTime::currentDateTime(),
                           std::nullopt);
}

// Every message id in the store, across all sessions.
QSet<QUuid> storedMessageIds(SessionStore& store)
{
    QSet<QUuid> ids;
    for (const QMSession& session : store.fetchAllSessions())
        for (const QMMessage& message : store.messages(session.id))
            ids.insert(message.id);
    return ids;
}

QStringList movedAside(const QString& folder)
{
    return QDir(folder).entryList({"*.corrupt-*"}, QDir::Files);
}

qint64 fileSize(const QString& path)
{
    return QFileInfo(path).size();
}

void copyStoreFiles(const QString& from, const QString& to)
{
    for (const char* suffix : {"", "-wal"}) {
        if (QFileInfo::exists(from + suffix)) {
            ASSERT_TRUE(QFile::copy(from + suffix, to + suffix)) << suffix;
        }
    }
}

// A store left by a run that never closed it: its messages are in the WAL, not yet in the file.
struct UnclosedStore {
    QUuid sessionId;
    QList<QUuid> messageIds;
};

UnclosedStore writeUnclosedStore(const QString& livePath, const QString& copyPath, int messages)
{
    UnclosedStore written;
    ModelContainer container = makeModelContainer(livePath, {200, 200});
    const QMSession session = QMSession::make("/p", "m", "b");
    container.store->insertSession(session);
    written.sessionId = session.id;
    for (int i = 0; i < messages; ++i) {
        const QMMessage message = textMessage(i, 2000);
        container.store->appendMessage(session.id, message);
        written.messageIds << message.id;
    }
    copyStoreFiles(livePath, copyPath); // as a crash would leave them
    return written;
}

// The database file a finished checkpoint of the given store files would write.
QByteArray checkpointedFile(const QString& storePath, const QString& scratchPath)
{
    copyStoreFiles(storePath, scratchPath);
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(QFile::encodeName(scratchPath).constData(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    return qmtest::TempDir::read(scratchPath);
}

class StoreSafetyTest : public ::testing::Test {
protected:
    QString path(const QString& name) const
    {
        QDir().mkpath(m_dir.filePath(name));
        return m_dir.filePath(name + "/sessions.store");
    }
    // A store in memory-backed files where there are any: thousands of synchronous commits then
    // take seconds, not tens of seconds, and nothing of what is tested depends on the disk.
    QString fastPath(const QString& name)
    {
        QDir().mkpath(m_fastDir.filePath(name));
        return m_fastDir.filePath(name + "/sessions.store");
    }

    qmtest::TempDir m_dir;
    QTemporaryDir m_fastDir{(QFileInfo("/dev/shm").isWritable() ? QString("/dev/shm") : QDir::tempPath())
                            + "/qm-store-test-XXXXXX"};
};

// A checkpoint writes the WAL's pages back into the file in page order; one that was cut short
// (killed, or the disk filled up) leaves a file that is torn without its WAL but whole with it.
TEST_F(StoreSafetyTest, CutShortCheckpointOpensWithAllMessages)
{
    const QString original = path("original");
    const UnclosedStore written = writeUnclosedStore(path("live"), original, 60);
    const QByteArray before = qmtest::TempDir::read(original);
    const QByteArray after = checkpointedFile(original, path("scratch"));
    ASSERT_GT(after.size(), before.size() * 2) << "the WAL holds most of the store";

    struct Case {
        const char* name;
        qsizetype written; // bytes of the checkpointed file that reached the disk
    };
    const std::vector<Case> cases = {
        {"only the first page", 4096},
        {"half of the file", after.size() / 2},
        {"all but the last page", after.size() - 4096},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString store = path(QString("cut-%1").arg(c.written));
        copyStoreFiles(original, store);
        QFile file(store);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_EQ(file.write(after.left(c.written)), c.written);
        file.close();

        ModelContainer container = makeModelContainer(store, {200, 200});
        EXPECT_FALSE(container.store->isInMemory());
        EXPECT_TRUE(container.notices.isEmpty()) << container.notices.join(" | ").toStdString();
        EXPECT_EQ(movedAside(QFileInfo(store).absolutePath()), QStringList());
        QList<QUuid> ids;
        for (const QMMessage& message : container.store->messages(written.sessionId))
            ids << message.id;
        EXPECT_EQ(ids, written.messageIds);
    }
}

// A long session keeps its WAL near SQLite's checkpoint size instead of growing with the history.
TEST_F(StoreSafetyTest, WalStaysBoundedDuringALongSession)
{
    const QString store = fastPath("long");
    ModelContainer container = makeModelContainer(store, {200, 200});
    const QMSession session = QMSession::make("/p", "m", "b");
    container.store->insertSession(session);
    qint64 largest = 0;
    for (int i = 0; i < 2000; ++i) {
        container.store->appendMessage(session.id, textMessage(i, 2048));
        largest = std::max(largest, fileSize(store + "-wal"));
    }
    std::cout << "[ figures  ] WAL after 2,000 appends of 2 KB: " << fileSize(store + "-wal")
              << " bytes, largest " << largest << " bytes\n";
    // The automatic checkpoint runs at 1,000 pages of 4 KB; the WAL is then reused from its start.
    EXPECT_LT(largest, 5 * 1024 * 1024);
    EXPECT_EQ(container.store->messageCount(session.id), 2000);
}

// A child appends until it is killed (SIGKILL) at a random moment, while appending or while
// closing the store; every message it reported as stored must be there at the next start.
TEST_F(StoreSafetyTest, KilledWriterLosesNoConfirmedMessage)
{
    const QString store = fastPath("crash");
    const QString folder = QFileInfo(store).absolutePath();
    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));

    constexpr int kRuns = 24;
    int kills = 0;
    int killsWhileClosing = 0;
    QSet<QUuid> confirmed;
    for (int run = 0; run < kRuns; ++run) {
        // Appending runs never finish on their own; closing runs leave a WAL of hundreds of
        // pages, up to the automatic checkpoint's size, for closing to write back.
        const bool duringClose = run % 2 == 1;
        const int messages = duringClose ? std::uniform_int_distribution<int>(150, 500)(random) : 100000;
        const int killAfter = duringClose ? messages : std::uniform_int_distribution<int>(1, 200)(random);
        const int delayUs = std::uniform_int_distribution<int>(0, duringClose ? 1500 : 3000)(random);

        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QStringLiteral(QM_STORE_WRITER), {store, QString::number(messages), "1000"});
        ASSERT_TRUE(child.waitForStarted(10000));
        int oks = 0;
        bool closing = false;
        QByteArray pending;
        auto readLines = [&] {
            pending += child.readAllStandardOutput();
            qsizetype lf;
            while ((lf = pending.indexOf('\n')) >= 0) {
                const QByteArray line = pending.left(lf);
                pending.remove(0, lf + 1);
                if (line.startsWith("ok ")) {
                    confirmed.insert(QUuid::fromString(QLatin1String(line.mid(3))));
                    ++oks;
                } else if (line == "closing") {
                    closing = true;
                } else if (line.startsWith("error")) {
                    ADD_FAILURE() << "run " << run << ": " << line.toStdString();
                }
            }
        };
        while (child.state() == QProcess::Running && !(duringClose ? closing : oks >= killAfter)) {
            child.waitForReadyRead(50);
            readLines();
        }
        QThread::usleep(delayUs);
        if (child.state() == QProcess::Running) // not yet reaped, so the id is still the child's
            ::kill(pid_t(child.processId()), SIGKILL);
        ASSERT_TRUE(child.waitForFinished(10000));
        readLines(); // lines written before the kill were confirmed too
        if (child.exitStatus() == QProcess::CrashExit) {
            ++kills;
            killsWhileClosing += closing ? 1 : 0;
        }

        // The next start: same store, nothing moved aside, every confirmed message there.
        ModelContainer container = makeModelContainer(store, {200, 200});
        ASSERT_FALSE(container.store->isInMemory()) << "run " << run << ": " << container.notices.join(" | ").toStdString();
        EXPECT_TRUE(container.notices.isEmpty()) << container.notices.join(" | ").toStdString();
        const QSet<QUuid> stored = storedMessageIds(*container.store);
        const qsizetype lost = (confirmed - stored).size();
        EXPECT_EQ(lost, 0) << "run " << run;
        ASSERT_EQ(movedAside(folder), QStringList()) << "run " << run;
    }
    std::cout << "[ figures  ] seed " << seed << ": " << kRuns << " runs, " << kills << " kills (" << killsWhileClosing
              << " while closing), " << confirmed.size() << " confirmed messages, 0 lost, 0 stores moved aside\n";
    EXPECT_GT(kills, kRuns / 2);
}

// A full disk while a session runs: appends fail and the store cannot be checkpointed at close.
// Once space is back, the next start opens the same store with everything it confirmed.
class FullDiskTest : public StoreSafetyTest {
protected:
    void SetUp() override
    {
        m_mount = m_dir.filePath("small-disk");
        QDir().mkpath(m_mount);
        if (::mount("tmpfs", QFile::encodeName(m_mount).constData(), "tmpfs", 0, "size=1m,mode=0700") != 0) {
            const std::string reason = std::string("cannot mount a 1 MB tmpfs (") + std::strerror(errno)
                                       + "); this test needs root or CAP_SYS_ADMIN";
            std::cerr << "WARNING: FullDiskTest SKIPPED: " << reason << '\n';
            GTEST_SKIP() << reason;
        }
        m_mounted = true;
    }
    void TearDown() override
    {
        if (m_mounted)
            ::umount2(QFile::encodeName(m_mount).constData(), MNT_DETACH);
    }
    void growDisk()
    {
        ASSERT_EQ(::mount("tmpfs", QFile::encodeName(m_mount).constData(), "tmpfs", MS_REMOUNT, "size=32m,mode=0700"),
                  0)
            << std::strerror(errno);
    }

    QString m_mount;
    bool m_mounted = false;
};

TEST_F(FullDiskTest, StoreFilledUpReopensWithAllMessagesOnceSpaceIsBack)
{
    const QString store = m_mount + "/sessions.store";
    QList<QUuid> confirmed;
    QUuid sessionId;
    int failures = 0;
    {
        ModelContainer container = makeModelContainer(store, {200, 200});
        ASSERT_FALSE(container.store->isInMemory());
        const QMSession session = QMSession::make("/p", "m", "b");
        container.store->insertSession(session);
        sessionId = session.id;
        for (int i = 0; i < 2000 && failures < 5; ++i) {
            const QMMessage message = textMessage(i, 3000);
            try {
                container.store->appendMessage(session.id, message);
                confirmed << message.id;
            } catch (const StoreError&) {
                ++failures; // the disk is full; the run goes on
            }
        }
        ASSERT_GT(failures, 0) << "the disk never filled up";
        ASSERT_GT(confirmed.size(), 10);
    } // closing tries to checkpoint on the full disk

    growDisk();
    ModelContainer container = makeModelContainer(store, {200, 200});
    ASSERT_FALSE(container.store->isInMemory()) << container.notices.join(" | ").toStdString();
    EXPECT_TRUE(container.notices.isEmpty()) << container.notices.join(" | ").toStdString();
    EXPECT_EQ(movedAside(m_mount), QStringList());
    QList<QUuid> ids;
    for (const QMMessage& message : container.store->messages(sessionId))
        ids << message.id;
    EXPECT_EQ(ids, confirmed);
    container.store->appendMessage(sessionId, textMessage(0, 10)); // and it takes new messages
}

} // namespace
} // namespace qm
