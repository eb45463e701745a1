/*
 * Keeps sessions and their messages in SQLite and announces changes by signals once they are
 * saved. Opening first checks the paths and inspects the file, then prepares the connection that
 * the store keeps for its ordinary reads and writes. Large messages can go through a single
 * writing thread with a connection of its own, which reports back to the store's thread by a
 * queued call. The static readers open read-only connections and touch no member, so they need
 * only the path. SQLite errors leave the operations as StoreError, while open() returns its
 * failures as values.
 */
#include "model/session_store.h"

#include "model/store_schema.h"
#include "platform/logging.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QPromise>
#include <QThreadPool>

#include <sys/stat.h>

namespace qm {

namespace {

QString idText(const QUuid& id)
{
    return id.toString(QUuid::WithoutBraces);
}

std::int64_t millis(const QDateTime& time)
{
    return time.toMSecsSinceEpoch();
}

QDateTime fromMillis(std::int64_t ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms);
}

// Runs a store operation, turning SQLite failures into StoreError.
template<class Operation>
auto guarded(const char* what, Operation operation)
{
    // Only SqliteError is translated. A StoreError thrown inside the operation, such as the
    // unknown session in appendRow(), passes through with its own text.
    try {
        return operation();
    } catch (const SqliteError& error) {
        throw StoreError(QStringLiteral("%1 failed: %2").arg(QLatin1String(what), error.message()));
    }
}

// readSession() takes these columns by position, so a change of order or number here must be made
// there as well. The queries must name the session table s.
constexpr const char* kSessionColumns = "s.id, s.projectPath, s.title, s.createdAt, s.updatedAt, s.modelID, s.backendID, "
                                        "s.isArchived";

// A session from the first columns of a row of kSessionColumns.
QMSession readSession(const SqliteStatement& statement)
{
    QMSession session;
    session.id = QUuid::fromString(statement.text(0));
    session.projectPath = statement.text(1);
    session.title = statement.text(2);
    session.createdAt = fromMillis(statement.integer(3));
    session.updatedAt = fromMillis(statement.integer(4));
    session.modelID = statement.text(5);
    session.backendID = statement.text(6);
    session.isArchived = statement.integer(7) != 0;
    return session;
}

} // namespace

StoreError::StoreError(const QString& message)
    : std::runtime_error(message.toStdString())
{
}

SessionStore::SessionStore(SqliteDb db, QString path)
    : m_db(std::move(db))
    , m_path(std::move(path))
{
}

SessionStore::~SessionStore() = default;

bool isNonRegularFile(const QString& path)
{
    // A path that does not exist makes stat fail and gives false, which lets open() go on to
    // create a new store.
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 && !S_ISREG(info.st_mode);
}

SessionStore::OpenResult SessionStore::open(const QString& path, const Options& options)
{
    if (path.isEmpty())
        return StoreOpenFailure{StoreOpenFailure::Kind::unavailable, QStringLiteral("there is no data folder")};
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder))
        return StoreOpenFailure{StoreOpenFailure::Kind::unavailable,
                                QStringLiteral("the folder %1 could not be created").arg(folder)};
    // SQLite would wait for ever on a FIFO, so such a store is not opened.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        if (const QString file = path + QLatin1String(suffix); isNonRegularFile(file)) {
            return StoreOpenFailure{StoreOpenFailure::Kind::unavailable,
                                    QStringLiteral("%1 is not a regular file").arg(QFileInfo(file).fileName())};
        }
    }
    // The inspection comes before the store's own connection is opened. Its verified result is
    // handed to prepare() further down.
    const storeschema::Inspection inspection = storeschema::inspectFile(path, options.cancelCheck);
    if (inspection.failure)
        return *inspection.failure;
    // A stop asked for during the inspection is caught here, before the store's own connection is
    // opened.
    if (options.cancelCheck.isCancelled())
        return StoreOpenFailure{StoreOpenFailure::Kind::unavailable, storeschema::checkStoppedReason()};
    try {
        SqliteDb db = SqliteDb::open(path);
        db.setBusyTimeout(options.openBusyTimeoutMs);
        // A store found unusable below keeps its WAL as it was.
        db.setCheckpointOnClose(false);
        if (auto failure = storeschema::prepare(db, false, inspection.verified, options.cancelCheck))
            return *failure;
        // Reached only when prepare() reported no failure. The early return above, or an
        // exception, closes the connection with checkpointing still off.
        db.setCheckpointOnClose(true);
        // The constructor is private, so std::make_unique could not call it.
        auto store = std::unique_ptr<SessionStore>(new SessionStore(std::move(db), path));
        // Replaces the long wait used for opening by the short one for the GUI thread. Going
        // through the store's setter also records it for busyTimeout().
        store->setBusyTimeout(options.busyTimeoutMs);
        return store;
    } catch (const SqliteError& error) {
        // The kind tells the caller whether the file itself is at fault or could merely not be
        // used now, so it is taken from the error and not assumed.
        const auto kind = storeschema::meansDamaged(error) ? StoreOpenFailure::Kind::damaged
                                                           : StoreOpenFailure::Kind::unavailable;
        return StoreOpenFailure{kind, error.message()};
    }
}

std::unique_ptr<SessionStore> SessionStore::openInMemory()
{
    try {
        SqliteDb db = SqliteDb::open(QStringLiteral(":memory:"));
        if (auto failure = storeschema::prepare(db, true, false, {}))
            throw StoreError(failure->reason);
        // The empty path is what marks the store as in memory: isInMemory() tests it, and
        // appendMessageInBackground() then writes directly.
        return std::unique_ptr<SessionStore>(new SessionStore(std::move(db), QString()));
    } catch (const SqliteError& error) {
        throw StoreError(error.message());
    }
}

void SessionStore::holdLock(std::unique_ptr<QLockFile> lock)
{
    m_lock = std::move(lock);
}

void SessionStore::setBusyTimeout(int milliseconds)
{
    m_db.setBusyTimeout(milliseconds);
    m_busyTimeoutMs = milliseconds;
}

void SessionStore::insertSession(const QMSession& session)
{
    guarded("Storing a session", [&] {
        SqliteStatement(m_db, "INSERT INTO session (id, projectPath, title, createdAt, updatedAt, modelID, backendID, "
                              "isArchived) VALUES (?, ?, ?, ?, ?, ?, ?, ?)")
            .bind(1, idText(session.id))
            .bind(2, session.projectPath)
            .bind(3, session.title)
            .bind(4, millis(session.createdAt))
            .bind(5, millis(session.updatedAt))
            .bind(6, session.modelID)
            .bind(7, session.backendID)
            .bind(8, std::int64_t(session.isArchived ? 1 : 0))
            .run();
    });
    // Reached only after the insert succeeded, since a failure throws out of guarded(). Listeners
    // can therefore read the session back at once.
    emit sessionInserted(session.id);
}

QList<QMSession> SessionStore::fetchAllSessions() const
{
    return guarded("Reading sessions", [&] {
        QList<QMSession> sessions;
        SqliteStatement statement(m_db, (QByteArray("SELECT ") + kSessionColumns + " FROM session s").constData());
        while (statement.step())
            sessions << readSession(statement);
        return sessions;
    });
}

QList<QMSession> SessionStore::fetchSessionsWithMessages() const
{
    return guarded("Reading sessions", [&] {
        QList<QMSession> sessions;
        // EXISTS gives a session once however many messages it holds, where a plain join would
        // repeat it for each message.
        SqliteStatement statement(m_db, (QByteArray("SELECT ") + kSessionColumns
                                         + " FROM session s WHERE EXISTS (SELECT 1 FROM message m WHERE m.session_pk = s.pk)")
                                            .constData());
        while (statement.step())
            sessions << readSession(statement);
        return sessions;
    });
}

QList<QMSession> SessionStore::fetchRecentSessionsWithMessages(int limit, const std::optional<QUuid>& except) const
{
    return guarded("Reading sessions", [&] {
        QList<QMSession> sessions;
        SqliteStatement statement(m_db, (QByteArray("SELECT ") + kSessionColumns
                                         + " FROM session s WHERE s.id IS NOT ? AND EXISTS (SELECT 1 FROM message m "
                                           "WHERE m.session_pk = s.pk) ORDER BY s.updatedAt DESC, s.pk LIMIT ?")
                                            .constData());
        // Without an exception no stored id may be filtered out. IS NOT treats NULL as an ordinary
        // value, whereas <> against NULL would match no row at all. A negative limit means no
        // limit to SQLite.
        statement.bind(1, except ? idText(*except) : QString()).bind(2, std::int64_t(limit));
        while (statement.step())
            sessions << readSession(statement);
        return sessions;
    });
}

std::optional<QMSession> SessionStore::fetchSession(const QUuid& id) const
{
    // The return type is spelled out because the two returns, nullopt and a session, have
    // different types.
    return guarded("Reading a session", [&]() -> std::optional<QMSession> {
        SqliteStatement statement(m_db, (QByteArray("SELECT ") + kSessionColumns + " FROM session s WHERE s.id = ?").constData());
        statement.bind(1, idText(id));
        if (!statement.step())
            return std::nullopt;
        return readSession(statement);
    });
}

void SessionStore::updateSession(const QMSession& session)
{
    // createdAt and isArchived are not written, so changes to them in the passed record are not
    // stored by this call.
    guarded("Updating a session", [&] {
        SqliteStatement(m_db, "UPDATE session SET projectPath = ?, title = ?, updatedAt = ?, modelID = ?, backendID = ? "
                              "WHERE id = ?")
            .bind(1, session.projectPath)
            .bind(2, session.title)
            .bind(3, millis(session.updatedAt))
            .bind(4, session.modelID)
            .bind(5, session.backendID)
            .bind(6, idText(session.id))
            .run();
    });
    // An UPDATE that matches no row is no error to SQLite, so the row count has to be asked. It
    // counts matched rows even if their values stay the same, and must be read before another
    // statement changes it.
    if (m_db.changes() == 0)
        throw StoreError(QStringLiteral("Updating a session failed: no session %1").arg(idText(session.id)));
    emit sessionChanged(session.id);
}

namespace {

// The message row and the session's new updatedAt (now), in one transaction. Throws StoreError.
QDateTime appendRow(SqliteDb& db, const QUuid& sessionId, const QMMessage& message)
{
    // Taken once, so the time returned to the caller is the one written to the session row, not a
    // slightly later one.
    const QDateTime now = QDateTime::currentDateTime();
    guarded("Storing a message", [&] {
        // Covers the lookup, the insert and the new updatedAt, so the message and its session's
        // time are committed together. An exception on the way skips commit().
        SqliteTransaction transaction(db);
        SqliteStatement find(db, "SELECT pk FROM session WHERE id = ?");
        find.bind(1, idText(sessionId));
        if (!find.step())
            throw StoreError(QStringLiteral("Storing a message failed: no session %1").arg(idText(sessionId)));
        // Messages refer to their session by the integer pk, not by the public id, so the id is
        // resolved first.
        const std::int64_t sessionPk = find.integer(0);
        SqliteStatement(db, "INSERT INTO message (id, session_pk, role, contentJSON, timestamp, tokenEstimate) "
                            "VALUES (?, ?, ?, ?, ?, ?)")
            .bind(1, idText(message.id))
            .bind(2, sessionPk)
            .bind(3, message.role)
            .bind(4, message.contentJSON)
            .bind(5, millis(message.timestamp))
            .bind(6, message.tokenEstimate)
            .run();
        SqliteStatement(db, "UPDATE session SET updatedAt = ? WHERE pk = ?").bind(1, millis(now)).bind(2, sessionPk).run();
        transaction.commit();
    });
    return now;
}

// A writing connection of its own to the store file at `path`, which must exist.
SqliteDb openBackgroundWriter(const QString& path)
{
    SqliteDb db = SqliteDb::open(path, SqliteDb::Mode::existingReadWrite);
    db.setBusyTimeout(SessionStore::kBackgroundWriteBusyTimeoutMs);
    db.setCheckpointOnClose(false); // the store's own connection closes last
    // SQLite keeps both settings per connection, so what the store's main connection has set does
    // not apply to this one.
    db.exec("PRAGMA foreign_keys = ON; PRAGMA synchronous = FULL;");
    return db;
}

} // namespace

QDateTime SessionStore::appendMessage(const QUuid& sessionId, const QMMessage& message)
{
    // Throws before the signals below when nothing was saved.
    const QDateTime now = appendRow(m_db, sessionId, message);
    emit messageAppended(sessionId, message.id);
    emit sessionChanged(sessionId);
    return now;
}

QFuture<QDateTime> SessionStore::appendMessageInBackground(const QUuid& sessionId, const QMMessage& message)
{
    // The task outlives this call and QPromise cannot be copied, so the promise is shared and
    // stays alive until the task lets go of it.
    auto promise = std::make_shared<QPromise<QDateTime>>();
    promise->start();
    QFuture<QDateTime> written = promise->future();
    if (isInMemory()) {
        // The failure goes into the future here too, so callers handle both kinds of store alike.
        // The future is already finished when it is returned, and the signals have been emitted by
        // then.
        try {
            promise->addResult(appendMessage(sessionId, message));
        } catch (const StoreError&) {
            promise->setException(std::current_exception());
        }
        promise->finish();
        return written;
    }
    if (!m_writer) {
        m_writer = std::make_unique<QThreadPool>();
        // With a single thread the tasks run one after another in the order they were started. The
        // expiry of -1 below keeps that thread from ending when idle.
        m_writer->setMaxThreadCount(1);
        m_writer->setExpiryTimeout(-1);
    }
    // Raised here and lowered in the queued call below, both on the store's thread, so a plain int
    // is enough.
    ++m_backgroundWrites;
    // The path and the message are copied, so the writing thread does not read them from the store
    // or the caller. The id is captured separately so that the report below carries just the id
    // and not another copy of a large message.
    m_writer->start([this, promise, path = m_path, sessionId, id = message.id, message] {
        bool written = false;
        try {
            // Opening can throw SqliteError, which the catch below would miss, so it is wrapped
            // here. appendRow() does its own translation.
            SqliteDb db = guarded("Storing a message", [&] { return openBackgroundWriter(path); });
            promise->addResult(appendRow(db, sessionId, message));
            written = true;
        } catch (const StoreError&) {
            promise->setException(std::current_exception());
        }
        // Queued to the store, which waits for this thread before it goes; reported before the
        // future finishes, so whoever waits for it finds the store free.
        QMetaObject::invokeMethod(this, [this, written, sessionId, id] {
            if (written) {
                emit messageAppended(sessionId, id);
                emit sessionChanged(sessionId);
            }
            // Lowered for failed writes too. With two writes started the count is 2: the first
            // report leaves 1 and stays silent, the second reaches 0 and emits.
            if (--m_backgroundWrites == 0)
                emit backgroundWritesDone();
        }, Qt::QueuedConnection);
        promise->finish();
    });
    // Finished by the writing thread alone, so the GUI thread may wait for it.
    return written;
}

void SessionStore::waitForBackgroundWrites()
{
    // The pool exists only after a first background write to a file. When this returns the writes
    // have ended, but their queued reports may still be waiting for the event loop, so
    // isWritingInBackground() can still be true.
    if (m_writer)
        m_writer->waitForDone();
}

namespace {

// Steps through a session's message rows, oldest first, handing each to `takeRow` until it
// returns false.
void forEachMessageRow(const SqliteDb& db, const QUuid& sessionId, const std::function<bool(QMMessage)>& takeRow)
{
    // The pk settles the order of messages with the same millisecond. An unknown session simply
    // gives no rows.
    SqliteStatement statement(db, "SELECT m.id, m.role, m.contentJSON, m.timestamp, m.tokenEstimate "
                                  "FROM message m JOIN session s ON m.session_pk = s.pk WHERE s.id = ? "
                                  "ORDER BY m.timestamp, m.pk");
    statement.bind(1, idText(sessionId));
    while (statement.step()) {
        QMMessage message;
        message.id = QUuid::fromString(statement.text(0));
        message.role = statement.text(1);
        message.contentJSON = statement.blob(2);
        message.timestamp = fromMillis(statement.integer(3));
        message.tokenEstimate = statement.optionalInteger(4);
        if (!takeRow(std::move(message)))
            return;
    }
}

// A session's message rows, oldest first; stops early (with the rows so far) once `keepGoing`
// says no.
QList<QMMessage> readMessageRows(const SqliteDb& db, const QUuid& sessionId, const std::function<bool()>& keepGoing)
{
    QList<QMMessage> messages;
    // Asked once before the first row and again after each row taken, so a read cancelled early
    // runs no query. An empty function means read to the end.
    if (keepGoing && !keepGoing())
        return messages;
    forEachMessageRow(db, sessionId, [&](QMMessage message) {
        messages << std::move(message);
        return !keepGoing || keepGoing();
    });
    return messages;
}

// A read-only connection of its own to the store file at `path`.
SqliteDb openReader(const QString& path)
{
    SqliteDb db = SqliteDb::open(path, SqliteDb::Mode::readOnly);
    db.setBusyTimeout(SessionStore::kReaderBusyTimeoutMs);
    db.setCheckpointOnClose(false);
    return db;
}

} // namespace

QList<QMMessage> SessionStore::messages(const QUuid& sessionId) const
{
    return guarded("Reading messages", [&] { return readMessageRows(m_db, sessionId, {}); });
}

QList<QMMessage> SessionStore::readMessages(const QString& path, const QUuid& sessionId,
                                            const std::function<bool()>& keepGoing)
{
    // The temporary connection lives until the whole expression is done, so it stays open during
    // the read. Failures to open and to read are both translated.
    return guarded("Reading messages", [&] { return readMessageRows(openReader(path), sessionId, keepGoing); });
}

void SessionStore::readMessages(const QString& path, const QUuid& sessionId, qsizetype batchBytes,
                                const std::function<bool(QList<QMMessage>)>& takeBatch)
{
    guarded("Reading messages", [&] {
        const SqliteDb db = openReader(path);
        QList<QMMessage> batch;
        qsizetype bytes = 0;
        bool goingOn = true;
        forEachMessageRow(db, sessionId, [&](QMMessage message) {
            bytes += message.contentJSON.size();
            batch << std::move(message);
            // With batchBytes 100 and rows of 60, 50 and 30 bytes, the first gives 60 and goes on,
            // the second gives 110 and hands over both, and the third is left for the call after
            // the loop. A single row above the limit goes out alone if nothing was waiting.
            if (bytes < batchBytes)
                return true;
            bytes = 0;
            // The exchange leaves a known empty list for the following rows, which a plain move
            // would not promise.
            goingOn = takeBatch(std::exchange(batch, {}));
            return goingOn;
        });
        // Hands over the rows that never reached the limit. Nothing is called after takeBatch has
        // said stop, and an empty batch is not handed on.
        if (goingOn && !batch.isEmpty())
            takeBatch(std::move(batch));
    });
}

qint64 SessionStore::messageCount(const QUuid& sessionId) const
{
    return guarded("Counting messages", [&] {
        SqliteStatement statement(m_db, "SELECT count(*) FROM message m JOIN session s ON m.session_pk = s.pk "
                                        "WHERE s.id = ?");
        statement.bind(1, idText(sessionId));
        // An aggregate without grouping gives one row even when nothing matches, so an unknown
        // session counts as 0.
        return statement.step() ? statement.integer(0) : 0;
    });
}

} // namespace qm
