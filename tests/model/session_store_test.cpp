/*
 * Runs the session store against real files in a temporary folder, from the first start to damage,
 * locking and cancelled checks. A test opens a ModelContainer, works through its store, and closes
 * it by leaving a scope or assigning an empty container; only then can the next opening get the
 * file, because an open store holds a lock. The outcome of an opening shows in three places: the
 * store pointer, isInMemory and the notices. Damaged files must be renamed and kept, while files
 * that are merely busy or odd must stay where they are.
 */
#include "model/model_container.h"
#include "model/session_store.h"
#include "support/temp_dir.h"

#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QRandomGenerator>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sqlite3.h>

namespace qm {
namespace {

// Only the text part of the stored content is filled in, so a readable row converts to
// content::Text, which the tests then fetch with std::get.
QMMessage textMessage(const QString& text, const QDateTime& at, const QString& role = "user")
{
    return QMMessage::make(role, StoredMessageContent{text, {}, {}, {}, {}}, at, std::nullopt);
}

// Gives bytes that differ on each run; tests that compare them later must keep their own copy.
QByteArray randomBytes(int size)
{
    QByteArray bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(QRandomGenerator::global()->bounded(256));
    return bytes;
}

// Runs SQL on a database file through a connection of its own.
void runSql(const QString& path, const char* sql)
{
    sqlite3* db = nullptr;
    // A failed ASSERT leaves only this helper, not the calling test. SQLite creates the file if it
    // is missing, which the case with a foreign database needs, but it does not create folders.
    ASSERT_EQ(sqlite3_open(QFile::encodeName(path).constData(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    // Closing the last connection moves the WAL into the main file, so the change is in the file
    // itself before a test replaces the side files.
    sqlite3_close(db);
}

// A new fixture object, and with it a new temporary folder, is made for each test, so no test sees
// the files of another.
class SessionStoreTest : public ::testing::Test {
protected:
    QString storePath() const { return m_dir.filePath("data/Quillmoor/sessions.store"); }
    QStringList folderEntries() const
    {
        // Sorted by name, so two listings can be compared directly to show that nothing was moved,
        // added or removed.
        return QDir(m_dir.filePath("data/Quillmoor")).entryList(QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
    }
    ModelContainer open() const { return makeModelContainer(storePath(), {200, 200}); }

    // A store that holds one session with enough messages to span several pages.
    void writeFilledStore() const
    {
        // The container goes out of scope at the end of the function, which closes the store and
        // frees it for the caller.
        ModelContainer container = open();
        ASSERT_FALSE(container.store->isInMemory());
        const QMSession session = QMSession::make("/p", "m", "b");
        container.store->insertSession(session);
        // 40 messages of 500 characters are 20,000 bytes of text, more than four pages of 4096
        // bytes, so cutting the file in half later loses real content.
        for (int i = 0; i < 40; ++i)
            container.store->appendMessage(session.id, textMessage(QString(500, QChar('a' + i % 26)), QDateTime::currentDateTime()));
    }

    qmtest::TempDir m_dir;
};

TEST_F(SessionStoreTest, CreatesFolderAndStoresSessionsAndMessagesAcrossReopen)
{
    const QDateTime base = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000);
    QMSession first = QMSession::make("/work/one", "org/model-a", "embedded-mlx");
    const QMSession second = QMSession::make("", "org/model-b", "serve-127.0.0.1-1234");
    QMMessage withEstimate = textMessage("other", base);
    withEstimate.tokenEstimate = 12;
    {
        // The scope closes the first store, so what is checked further down can only come from
        // disk.
        ModelContainer container = open();
        ASSERT_TRUE(container.store);
        EXPECT_FALSE(container.store->isInMemory());
        EXPECT_TRUE(container.notices.isEmpty());
        SessionStore& store = *container.store;
        store.insertSession(first);
        store.insertSession(second);
        // Stored out of time order, and two with the same time: read back by time, then by arrival.
        store.appendMessage(first.id, textMessage("third", base.addSecs(2), "assistant"));
        store.appendMessage(first.id, textMessage("first", base));
        store.appendMessage(first.id, textMessage("second-a", base.addSecs(1), "tool"));
        store.appendMessage(first.id, textMessage("second-b", base.addSecs(1)));
        store.appendMessage(second.id, withEstimate);
        // Changes each field that the checks below read back, after messages have been stored, so
        // an update must replace the session's data without touching its messages.
        first.title = "Renamed";
        first.modelID = "org/model-c";
        first.backendID = "ollama-localhost-11434";
        first.projectPath = "/work/two";
        first.updatedAt = base.addDays(1);
        store.updateSession(first);
    }
    EXPECT_TRUE(QFileInfo::exists(storePath()));

    ModelContainer container = open();
    ASSERT_FALSE(container.store->isInMemory());
    QList<QMSession> sessions = container.store->fetchAllSessions();
    ASSERT_EQ(sessions.size(), 2);
    // The order of fetchAllSessions is not relied on. After the update the first session has
    // model-c and the second model-b, so the second comes to index 0.
    std::sort(sessions.begin(), sessions.end(), [](const auto& a, const auto& b) { return a.modelID < b.modelID; });
    EXPECT_EQ(sessions[1].id, first.id);
    EXPECT_EQ(sessions[1].title, "Renamed");
    EXPECT_EQ(sessions[1].projectPath, "/work/two");
    EXPECT_EQ(sessions[1].backendID, "ollama-localhost-11434");
    EXPECT_EQ(sessions[1].updatedAt, base.addDays(1));
    EXPECT_EQ(sessions[0].id, second.id);
    // Compared in milliseconds, the precision that has to survive storage.
    EXPECT_EQ(sessions[0].createdAt.toMSecsSinceEpoch(), second.createdAt.toMSecsSinceEpoch());

    QStringList texts;
    for (const QMMessage& message : container.store->messages(first.id))
        texts << std::get<content::Text>(message.toMessage()->content).text;
    EXPECT_EQ(texts, QStringList({"first", "second-a", "second-b", "third"}));
    const QList<QMMessage> others = container.store->messages(second.id);
    ASSERT_EQ(others.size(), 1);
    EXPECT_EQ(others[0].id, withEstimate.id);
    // The content is compared as stored text, so it must come back unchanged and not merely with
    // the same meaning.
    EXPECT_EQ(others[0].contentJSON, withEstimate.contentJSON);
    EXPECT_EQ(others[0].timestamp, base);
    EXPECT_EQ(others[0].tokenEstimate, 12);
    EXPECT_EQ(container.store->messageCount(first.id), 4);

    // A session without messages is left out of those with messages.
    container.store->insertSession(QMSession::make("/work/three", "org/model-d", "b"));
    QList<QUuid> withMessages;
    for (const QMSession& session : container.store->fetchSessionsWithMessages())
        withMessages << session.id;
    // Both lists are sorted because only membership matters here, not the order in which the
    // sessions are read.
    std::sort(withMessages.begin(), withMessages.end());
    QList<QUuid> expected{first.id, second.id};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(withMessages, expected);
}

// Rows damaged by hand or by another version are read as they are: the store still opens, is not
// moved aside, and every good message is there. Unreadable content is left out by the reader.
TEST_F(SessionStoreTest, DamagedRowsNeitherCloseTheStoreNorHideGoodMessages)
{
    const QDateTime base = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000);
    const QMSession session = QMSession::make("/p", "m", "b");
    {
        ModelContainer container = open();
        container.store->insertSession(session);
        // The messages m0 to m7 get the keys 1 to 8, so the statement for pk = n below damages
        // message m(n-1).
        for (int i = 0; i < 8; ++i)
            container.store->appendMessage(session.id, textMessage(QStringLiteral("m%1").arg(i), base.addSecs(i)));
    }
    runSql(storePath(),
           "UPDATE message SET contentJSON = 'not json' WHERE pk = 1;"
           "UPDATE message SET contentJSON = substr(contentJSON, 1, 5) WHERE pk = 2;"
           "UPDATE message SET contentJSON = x'7b2274657874223a2280ff227d' WHERE pk = 3;" // {"text":"<bad UTF-8>"}
           "UPDATE message SET timestamp = 'yesterday', tokenEstimate = 'many' WHERE pk = 4;"
           "UPDATE message SET role = 'narrator', id = 'not-a-uuid' WHERE pk = 5;"
           "UPDATE message SET contentJSON = '{\"text\":7}' WHERE pk = 6;"
           "INSERT INTO session (id, title, createdAt, updatedAt) VALUES ('garbage', x'ff', 'soon', 9e300);");

    ModelContainer container = open();
    ASSERT_FALSE(container.store->isInMemory());
    EXPECT_TRUE(folderEntries().filter(".corrupt-").isEmpty());
    // The good session and the garbage row both count; a row with unusable dates is not dropped.
    EXPECT_EQ(container.store->fetchAllSessions().size(), 2);
    const QList<QMMessage> rows = container.store->messages(session.id);
    // The store returns all 8 rows, damaged or not. Leaving out the unreadable ones is up to
    // toMessage, which gives no value for them.
    ASSERT_EQ(rows.size(), 8);
    QStringList readable;
    for (const QMMessage& row : rows) {
        if (const std::optional<Message> message = row.toMessage())
            readable << std::get<content::Text>(message->content).text;
    }
    // m4's role is unknown; a time stored as text sorts after every number.
    EXPECT_EQ(readable, QStringList({"m6", "m7", "m3"}));
    // The store still takes new messages.
    container.store->appendMessage(session.id, textMessage("after", base.addSecs(9)));
    EXPECT_EQ(container.store->messageCount(session.id), 9);
}

// A run that ended without closing the store leaves its latest changes in the WAL only.
TEST_F(SessionStoreTest, StoreLeftOpenByACrashKeepsItsLatestChanges)
{
    const QString crashed = m_dir.filePath("crashed/sessions.store");
    QDir().mkpath(m_dir.filePath("crashed"));
    {
        ModelContainer container = open();
        const QMSession session = QMSession::make("/p", "m", "b");
        container.store->insertSession(session);
        container.store->appendMessage(session.id, textMessage("kept", QDateTime::currentDateTime()));
        // Without a WAL at this point the copy would prove nothing about recovering from one.
        ASSERT_TRUE(QFileInfo::exists(storePath() + "-wal"));
        // The copy is made while the store is open. Closing it first would merge the WAL into the
        // main file, and the crash would no longer be reproduced.
        for (const char* suffix : {"", "-wal", "-shm"})
            ASSERT_TRUE(QFile::copy(storePath() + suffix, crashed + suffix));
    }
    ModelContainer container = makeModelContainer(crashed, {200, 200});
    EXPECT_FALSE(container.store->isInMemory());
    EXPECT_TRUE(container.notices.isEmpty());
    const QList<QMSession> sessions = container.store->fetchAllSessions();
    ASSERT_EQ(sessions.size(), 1);
    EXPECT_EQ(container.store->messages(sessions[0].id).size(), 1);
}

TEST_F(SessionStoreTest, StoringAMessageMovesTheSessionUp)
{
    ModelContainer container = open();
    QMSession session = QMSession::make("/p", "m", "b");
    // The session and its message both get a time of one second after the epoch, so a result of
    // now or later shows that the session takes the moment of storing and not the time of the
    // message.
    session.updatedAt = QDateTime::fromMSecsSinceEpoch(1000);
    container.store->insertSession(session);
    const QDateTime before = QDateTime::currentDateTime();
    const QDateTime updated = container.store->appendMessage(session.id, textMessage("x", session.updatedAt));
    EXPECT_GE(updated, before);
    // The returned time must be the stored one, so that a caller can update its own copy without
    // reading the session again.
    EXPECT_EQ(container.store->fetchAllSessions().value(0).updatedAt, updated);
}

// The resume menu's read: only the newest sessions with messages, without the active one, in a
// store with more sessions than are listed.
TEST_F(SessionStoreTest, RecentSessionsAreReadNewestFirstUpToTheLimit)
{
    ModelContainer container = open();
    SessionStore& store = *container.store;
    const auto stored = [&](const QString& title, qint64 updatedMs, int messages) {
        QMSession session = QMSession::make("/p", "m", "b");
        session.title = title;
        store.insertSession(session);
        for (int i = 0; i < messages; ++i)
            store.appendMessage(session.id, textMessage("x", QDateTime::fromMSecsSinceEpoch(updatedMs)));
        session.updatedAt = QDateTime::fromMSecsSinceEpoch(updatedMs);
        // This update has to come last: each appendMessage sets updatedAt to the current time, and
        // the chosen time would be lost.
        store.updateSession(session);
        return session;
    };
    stored("empty newest", 9000, 0);
    stored("old", 1000, 1);
    const QMSession tieFirst = stored("tie first", 5000, 2);
    stored("tie second", 5000, 1);
    const QMSession newest = stored("newest", 8000, 1);
    // The fillers get the times 100 to 139 ms, all older than the named sessions, so one that
    // shows up in a short list means wrong sorting.
    for (int i = 0; i < 40; ++i)
        stored(QStringLiteral("filler %1").arg(i), 100 + i, 1);

    const auto titles = [](const QList<QMSession>& sessions) {
        QStringList list;
        for (const QMSession& session : sessions)
            list << session.title;
        return list;
    };
    struct Case {
        int limit;
        std::optional<QUuid> except;
        QStringList expected;
    };
    // The limit counts sessions after the exclusion: with the newest left out, three others still
    // come back. Sessions with equal times keep the order in which they were added. An unknown id
    // excludes nothing.
    const QList<Case> cases{
        {3, std::nullopt, {"newest", "tie first", "tie second"}},
        {3, newest.id, {"tie first", "tie second", "old"}},
        {2, tieFirst.id, {"newest", "tie second"}},
        {4, QUuid::createUuid(), {"newest", "tie first", "tie second", "old"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(titles(store.fetchRecentSessionsWithMessages(c.limit, c.except)), c.expected) << c.limit;
    const QList<QMSession> all = store.fetchRecentSessionsWithMessages(100, std::nullopt);
    // Four named sessions with messages and 40 fillers make 44.
    EXPECT_EQ(all.size(), 44) << "every session with messages, the empty one left out";
    EXPECT_EQ(all.last().title, QStringLiteral("filler 0"));
    EXPECT_EQ(all.first().updatedAt, newest.updatedAt);

    const std::optional<QMSession> found = store.fetchSession(tieFirst.id);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->title, QStringLiteral("tie first"));
    EXPECT_EQ(found->projectPath, QStringLiteral("/p"));
    EXPECT_FALSE(store.fetchSession(QUuid::createUuid()).has_value());
}

TEST_F(SessionStoreTest, FailedChangesAreReported)
{
    // Changes that cannot be carried out throw: a second insert of the same id, a message for an
    // unknown session and an update of an unknown session. Reading the messages of an unknown
    // session is no error and gives an empty list.
    ModelContainer container = open();
    const QMSession session = QMSession::make("/p", "m", "b");
    container.store->insertSession(session);
    EXPECT_THROW(container.store->insertSession(session), StoreError);
    EXPECT_THROW(container.store->appendMessage(QUuid::createUuid(), textMessage("x", {})), StoreError);
    EXPECT_THROW(container.store->updateSession(QMSession::make("/q", "m", "b")), StoreError);
    EXPECT_TRUE(container.store->messages(QUuid::createUuid()).isEmpty());
}

TEST_F(SessionStoreTest, NewSessionDefaults)
{
    const QDateTime before = QDateTime::currentDateTime();
    const QMSession session = QMSession::make("/p", "org/m", "embedded-mlx");
    EXPECT_TRUE(session.title.startsWith(QString::fromUtf8("Session \xC2\xB7 "))) << session.title.toStdString();
    // The fixed prefix is 10 characters long, so more than 12 means that a date or time follows
    // it.
    EXPECT_GT(session.title.size(), 12);
    EXPECT_GE(session.createdAt, before);
    EXPECT_GE(session.updatedAt, session.createdAt);
    EXPECT_FALSE(session.isArchived);
    EXPECT_FALSE(session.id.isNull());
    EXPECT_NE(QMSession::make("/p", "m", "b").id, session.id);
}

TEST_F(SessionStoreTest, DefaultTitleUsesMediumDateAndShortTime)
{
    // 59 is chosen for the seconds because it occurs in no other part of this date and time;
    // finding it in the title can only mean that seconds are shown.
    const QDateTime at(QDate(2025, 1, 5), QTime(15, 4, 59));
    const QString title = defaultSessionTitle(at);
    // The exact wording depends on the system locale, so it is checked for US English only; the
    // checks after the block run for any locale.
    if (QLocale::system().name() == u"en_US") {
        EXPECT_TRUE(title.contains("Jan 5, 2025")) << title.toStdString();
        EXPECT_TRUE(title.contains("3:04")) << title.toStdString();
    }
    EXPECT_FALSE(title.contains("59")) << "short time style has no seconds: " << title.toStdString();
    EXPECT_TRUE(title.contains("2025")) << title.toStdString();
}

// Damaged or foreign stores are moved aside with every side file and a fresh store opens.
TEST_F(SessionStoreTest, DamagedStoreIsMovedAsideWithItsSideFiles)
{
    struct Case {
        const char* name;
        std::function<void()> damage;
    };
    const std::vector<Case> cases = {
        {"random bytes", [&] { m_dir.write("data/Quillmoor/sessions.store", randomBytes(8192)); }},
        {"truncated file",
         [&] {
             writeFilledStore();
             QFile file(storePath());
             ASSERT_TRUE(file.open(QIODevice::ReadWrite));
             // Makes sure that the cut removes whole pages. The first page stays intact, so the
             // file still looks like a database at the start.
             ASSERT_GT(file.size(), 4096 * 4);
             file.resize(file.size() / 2);
         }},
        {"foreign SQLite database",
         [&] { runSql(storePath(), "CREATE TABLE notes(body TEXT); INSERT INTO notes VALUES ('mine');"); }},
        {"unknown schema version",
         [&] {
             writeFilledStore();
             // The file is a sound database in this case; the version value alone must be enough
             // to have it set aside.
             runSql(storePath(), "UPDATE meta SET value = '2.0.0' WHERE key = 'schemaVersion'");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(m_dir.filePath("data")).removeRecursively();
        // Some of the damage functions write straight into the folder, without a store having
        // created it first.
        QDir().mkpath(m_dir.filePath("data/Quillmoor"));
        c.damage();
        const QByteArray damaged = qmtest::TempDir::read(storePath());
        // Side files with random content are put in place after the damage is done, because
        // opening the database through SQLite could change or remove them. The copies kept here
        // are compared with the moved files below.
        const QByteArray wal = randomBytes(3000);
        const QByteArray shm = randomBytes(32768);
        m_dir.write("data/Quillmoor/sessions.store-wal", wal);
        m_dir.write("data/Quillmoor/sessions.store-shm", shm);

        // The suffix of a moved file is a time in whole seconds. Taking the time on both sides of
        // the opening gives bounds that hold even when the second changes in between.
        const qint64 before = QDateTime::currentSecsSinceEpoch();
        ModelContainer container = open();
        const qint64 after = QDateTime::currentSecsSinceEpoch();
        ASSERT_TRUE(container.store);
        EXPECT_FALSE(container.store->isInMemory());
        EXPECT_TRUE(container.store->fetchAllSessions().isEmpty());
        EXPECT_EQ(container.notices.size(), 1);

        QString suffix;
        for (const QString& name : folderEntries()) {
            const qsizetype at = name.indexOf(".corrupt-");
            if (at >= 0) {
                // The marker is 9 characters long: sessions.store-wal.corrupt-1700000000 gives
                // 1700000000. The three files must share this suffix so that they can be put back
                // together as a set.
                const QString s = name.mid(at + 9);
                EXPECT_TRUE(suffix.isEmpty() || suffix == s) << "one time for all files";
                suffix = s;
            }
        }
        ASSERT_FALSE(suffix.isEmpty());
        EXPECT_GE(suffix.toLongLong(), before);
        EXPECT_LE(suffix.toLongLong(), after);
        EXPECT_TRUE(qmtest::TempDir::read(storePath() + ".corrupt-" + suffix) == damaged);
        EXPECT_TRUE(qmtest::TempDir::read(storePath() + "-wal.corrupt-" + suffix) == wal);
        EXPECT_TRUE(qmtest::TempDir::read(storePath() + "-shm.corrupt-" + suffix) == shm);

        // The fresh store keeps what is stored in it.
        const QMSession session = QMSession::make("/p", "m", "b");
        container.store->insertSession(session);
        // Closes the store and releases its lock. Otherwise the next opening would get an empty
        // in-memory store.
        container = {};
        EXPECT_EQ(open().store->fetchAllSessions().size(), 1);
    }
}

// Quitting while the store is checked stops the check: no store, nothing moved or changed, and
// the next opening checks the store again (an intact one opens, a damaged one is set aside).
TEST_F(SessionStoreTest, StoppedCheckLeavesTheStoreToBeCheckedAgain)
{
    struct Case {
        const char* name;
        bool damaged;
    };
    for (const Case& c : {Case{"intact", false}, Case{"truncated", true}}) {
        SCOPED_TRACE(c.name);
        QDir(m_dir.filePath("data")).removeRecursively();
        writeFilledStore();
        if (c.damaged) {
            QFile file(storePath());
            ASSERT_TRUE(file.open(QIODevice::ReadWrite));
            file.resize(file.size() / 2);
        }
        // Taken after the file was cut, so the comparison covers only what the cancelled opening
        // does.
        const QStringList entries = folderEntries();
        const QByteArray bytes = qmtest::TempDir::read(storePath());

        SessionStore::Options stopped{200, 200};
        // Cancelled before the opening begins, so the result does not depend on how fast the check
        // runs.
        stopped.cancelCheck.cancel();
        const ModelContainer cut = makeModelContainer(storePath(), stopped);
        // A cancelled check gives no store at all, unlike the fallback cases, which give an
        // in-memory store and a notice.
        EXPECT_FALSE(cut.store);
        EXPECT_TRUE(cut.notices.isEmpty());
        EXPECT_EQ(folderEntries(), entries);
        EXPECT_TRUE(qmtest::TempDir::read(storePath()) == bytes);

        const ModelContainer next = open();
        ASSERT_TRUE(next.store);
        EXPECT_FALSE(next.store->isInMemory());
        // The intact store still has its one session. The truncated one is replaced by an empty
        // store and leaves a single moved file, as it has no side files.
        EXPECT_EQ(next.store->fetchAllSessions().size(), c.damaged ? 0 : 1);
        EXPECT_EQ(folderEntries().filter(".corrupt-").size(), c.damaged ? 1 : 0);
    }
}

TEST_F(SessionStoreTest, OnlyExistingFilesAreMovedAside)
{
    m_dir.write("data/Quillmoor/sessions.store", randomBytes(4096));
    m_dir.write("data/Quillmoor/sessions.store-shm", "x");
    ModelContainer container = open();
    EXPECT_FALSE(container.store->isInMemory());
    // There is no WAL here, so exactly two files may be moved; a missing side file must neither
    // stop the move nor leave an empty file behind.
    QStringList moved = folderEntries().filter(".corrupt-");
    ASSERT_EQ(moved.size(), 2);
    EXPECT_TRUE(moved[0].startsWith("sessions.store-shm.corrupt-") || moved[1].startsWith("sessions.store-shm.corrupt-"));
}

TEST_F(SessionStoreTest, StoreInUseByAnotherInstanceMovesNothing)
{
    m_dir.write("data/Quillmoor/sessions.store", randomBytes(4096));
    m_dir.write("data/Quillmoor/sessions.store-wal", "w");
    m_dir.write("data/Quillmoor/sessions.store-shm", "s");
    // Holding the lock file plays the part of the other instance. The store content is random and
    // would be moved aside by a normal opening, so an unchanged folder shows that the lock is
    // respected before damage is acted on.
    QLockFile otherInstance(storePath() + ".lock");
    ASSERT_TRUE(otherInstance.tryLock(0));
    // Listed after the lock was taken, so the lock file itself is in both listings.
    const QStringList before = folderEntries();
    ModelContainer container = open();
    ASSERT_TRUE(container.store);
    EXPECT_TRUE(container.store->isInMemory());
    ASSERT_EQ(container.notices.size(), 1);
    EXPECT_TRUE(container.notices[0].contains("will not be kept")) << container.notices[0].toStdString();
    EXPECT_TRUE(container.notices[0].contains("another instance")) << container.notices[0].toStdString();
    EXPECT_EQ(folderEntries(), before);

    // The in-memory store works for the run.
    const QMSession session = QMSession::make("/p", "m", "b");
    container.store->insertSession(session);
    container.store->appendMessage(session.id, textMessage("x", QDateTime::currentDateTime()));
    EXPECT_EQ(container.store->messages(session.id).size(), 1);
}

TEST_F(SessionStoreTest, StoreLockedByAnotherConnectionMovesNothing)
{
    writeFilledStore();
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(QFile::encodeName(storePath()).constData(), &other), SQLITE_OK);
    // In WAL mode an exclusive transaction alone still lets others read; the exclusive locking
    // mode is what keeps them out. The store then finds a file that it cannot read but that is not
    // damaged, and has to tell the two apart.
    ASSERT_EQ(sqlite3_exec(other, "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; UPDATE session SET title = 'x';",
                           nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(other);
    ModelContainer container = open();
    EXPECT_TRUE(container.store->isInMemory());
    EXPECT_EQ(container.notices.size(), 1);
    EXPECT_EQ(folderEntries().filter(".corrupt-"), QStringList());
    // The rollback drops the changed title, and closing the connection frees the file for the
    // opening below.
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    container = {};
    EXPECT_EQ(open().store->fetchAllSessions().size(), 1) << "the history is still there";
}

// A store or side file that is a FIFO or a folder: SQLite would wait for ever on a FIFO (the start
// hung) or fail with a vague error. The run gets an in-memory store, nothing is moved, and once
// the odd file is gone the store opens with everything it held.
TEST_F(SessionStoreTest, StoreFilesThatAreNotRegularFilesMoveNothing)
{
    struct Case {
        const char* suffix;
        bool fifo; // else a folder
    };
    const std::vector<Case> cases = {
        {"", true}, {"", false}, {"-journal", true}, {"-wal", true}, {"-shm", false}, {".lock", true},
    };
    for (const Case& c : cases) {
        const std::string name = std::string("sessions.store") + c.suffix + (c.fifo ? " as a FIFO" : " as a folder");
        const QString odd = storePath() + QLatin1String(c.suffix);
        // With an empty suffix the odd file takes the place of the store itself, so there is no
        // history to look for afterwards.
        const bool keepsAStore = *c.suffix != '\0';
        QDir(m_dir.filePath("data")).removeRecursively();
        if (keepsAStore) {
            writeFilledStore();
            // An earlier run may have left a real file of this name, such as the lock file, and
            // mkfifo fails if the name is taken. If there is none, the failed removal does no
            // harm.
            QFile::remove(odd);
        } else {
            QDir().mkpath(QFileInfo(odd).absolutePath());
        }
        if (c.fifo)
            ASSERT_EQ(::mkfifo(QFile::encodeName(odd).constData(), 0600), 0) << name;
        else
            ASSERT_TRUE(QDir().mkpath(odd)) << name;
        const QStringList before = folderEntries();

        {
            // The container must be gone before the odd file is removed and the store opened
            // again.
            ModelContainer container = open();
            ASSERT_TRUE(container.store) << name;
            EXPECT_TRUE(container.store->isInMemory()) << name;
            ASSERT_EQ(container.notices.size(), 1) << name;
            EXPECT_TRUE(container.notices[0].contains(QStringLiteral("is not a regular file"))) << name;
        }
        EXPECT_EQ(folderEntries(), before) << name;

        if (keepsAStore) {
            // A FIFO is removed like a file, a folder needs the recursive call. After that the
            // store must open from disk with its one session and the 40 messages of
            // writeFilledStore.
            c.fifo ? QFile::remove(odd) : QDir(odd).removeRecursively();
            ModelContainer container = open();
            EXPECT_FALSE(container.store->isInMemory()) << name;
            const auto sessions = container.store->fetchAllSessions();
            ASSERT_EQ(sessions.size(), 1) << name;
            EXPECT_EQ(container.store->messages(sessions[0].id).size(), 40) << name;
        }
    }
}

TEST_F(SessionStoreTest, UnwritableFolderGivesAnInMemoryRun)
{
    // A file in place of the folder makes creating it fail for any user, whereas missing write
    // permission would not stop root.
    m_dir.write("data/Quillmoor", "a file where the folder belongs");
    ModelContainer container = open();
    ASSERT_TRUE(container.store);
    EXPECT_TRUE(container.store->isInMemory());
    ASSERT_EQ(container.notices.size(), 1);
    EXPECT_TRUE(container.notices[0].contains("will not be kept"));
    // The fallback must not delete or overwrite what stands in the way.
    EXPECT_EQ(qmtest::TempDir::read(m_dir.filePath("data/Quillmoor")), "a file where the folder belongs");
}

TEST_F(SessionStoreTest, LockIsReleasedWhenTheStoreCloses)
{
    // The returned container is a temporary and is destroyed at the end of the statement, which
    // closes the store. The next line therefore gets the file, while the container named held
    // keeps the lock and forces the last opening into memory.
    open();
    EXPECT_FALSE(open().store->isInMemory());
    ModelContainer held = open();
    EXPECT_TRUE(open().store->isInMemory());
}

} // namespace
} // namespace qm
