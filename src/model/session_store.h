#pragma once

#include "model/session_records.h"
#include "model/sqlite_db.h"
#include "platform/cancellation.h"

#include <QFuture>
#include <QList>
#include <QObject>
#include <QString>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <variant>

class QLockFile;
class QThreadPool;

namespace qm {

// A store operation that failed (the change was not saved).
class StoreError : public std::runtime_error {
public:
    explicit StoreError(const QString& message);
};

// Why a store file could not be opened. `damaged` means the file is not a usable store of ours
// (not a database, corrupt, a foreign database, an unknown schema version); `unavailable` is
// everything else (in use, permissions, disk full, I/O), which says nothing about the file.
// Whether something other than a regular file (a FIFO, a folder, a device) is at path, following
// links. Opening such a store file, or its lock, could wait for ever.
bool isNonRegularFile(const QString& path);

struct StoreOpenFailure {
    enum class Kind { damaged, unavailable };
    Kind kind = Kind::unavailable;
    QString reason;
};

// The persistent session store: sessions and their messages in one SQLite file in WAL mode
// (side files "-wal" and "-shm"), schema version 1.0.0. Every change is saved at once.
//
// Threading: lives on the GUI thread; every call is made there.
class SessionStore final : public QObject {
    Q_OBJECT

public:
    static constexpr const char* schemaVersion = "1.0.0";

    struct Options {
        // How long a statement waits for a lock held by another connection. The store is used on
        // the GUI thread, so this is short: a write another process holds up fails soon, and the
        // caller keeps it and tries again later instead of freezing the window.
        int busyTimeoutMs = 100;
        // The same wait while the store is opened and checked (at start-up, before any window).
        int openBusyTimeoutMs = 5000;
        // Stops the whole-file check of an existing store (quitting while it runs): the opening
        // then fails as unavailable without judging or changing the store, so the next opening
        // checks it again.
        CancellationToken cancelCheck;
    };
    // How long a read through a connection of its own (off the GUI thread) waits for a lock.
    static constexpr int kReaderBusyTimeoutMs = 5000;
    // How long a write off the GUI thread (appendMessageInBackground) waits for a lock. Closing
    // waits for such a write, so this stays short.
    static constexpr int kBackgroundWriteBusyTimeoutMs = 1000;

    using OpenResult = std::variant<std::unique_ptr<SessionStore>, StoreOpenFailure>;

    // Opens the store file at `path`, creating its folder and an empty store when missing.
    // Checks that the file is a store of ours with this schema version and intact.
    static OpenResult open(const QString& path, const Options& options);
    static OpenResult open(const QString& path) { return open(path, Options{}); }
    // A store that lives in memory for this run. Throws StoreError.
    static std::unique_ptr<SessionStore> openInMemory();

    ~SessionStore() override;

    bool isInMemory() const { return m_path.isEmpty(); }
    // The store file; empty for an in-memory store.
    const QString& path() const { return m_path; }
    // Keeps an inter-process lock for as long as the store is open.
    void holdLock(std::unique_ptr<QLockFile> lock);
    // How long statements wait for a lock held by another connection, from now on.
    void setBusyTimeout(int milliseconds);
    int busyTimeout() const { return m_busyTimeoutMs; }

    // Inserts a new session. Throws StoreError (for example for an id already stored).
    void insertSession(const QMSession& session);
    // Every stored session, in no defined order (callers sort by updatedAt).
    QList<QMSession> fetchAllSessions() const;
    // Every stored session that holds at least one message, in one read, in no defined order.
    QList<QMSession> fetchSessionsWithMessages() const;
    // The `limit` most recently updated sessions that hold a message, newest first (equal times in
    // the order they were stored), leaving out `except`. Only those rows are read, however many
    // sessions the store holds.
    QList<QMSession> fetchRecentSessionsWithMessages(int limit, const std::optional<QUuid>& except) const;
    // The stored session with this id, if there is one.
    std::optional<QMSession> fetchSession(const QUuid& id) const;
    // Writes the session's projectPath, title, updatedAt, modelID and backendID. Throws StoreError,
    // also when no session has that id.
    void updateSession(const QMSession& session);
    // Appends a message to a session and sets the session's updatedAt to now, in one saved step.
    // Returns the new updatedAt. Throws StoreError, also for an unknown session.
    QDateTime appendMessage(const QUuid& sessionId, const QMMessage& message);
    // The same write made off the GUI thread, for a row so large that writing it holds the window
    // (a 20 MB row takes hundreds of milliseconds): a connection of its own on the store's one
    // writing thread makes it, so such writes land in the order they were started, waiting up to
    // kBackgroundWriteBusyTimeoutMs for another connection's lock. The future gives the new updatedAt
    // or fails with StoreError (it is finished by that thread alone, so the GUI thread may wait
    // for it); the store's signals follow on the GUI thread. An in-memory store
    // (whose rows no other connection reaches) writes at once. Destroying the store waits for the
    // writes under way.
    QFuture<QDateTime> appendMessageInBackground(const QUuid& sessionId, const QMMessage& message);
    // Whether such a write is under way. It holds the store's write lock for as long as it takes
    // (hundreds of milliseconds for a large row), longer than this connection's busy timeout, so
    // writes here wait for backgroundWritesDone() instead of failing on our own lock.
    bool isWritingInBackground() const { return m_backgroundWrites > 0; }
    // Waits for the background writes under way (for closing); they end on their own within
    // their lock wait.
    void waitForBackgroundWrites();
    // A session's messages, oldest first (by timestamp, then by the order they were stored).
    QList<QMMessage> messages(const QUuid& sessionId) const;
    // The same read from the store file at `path` through a read-only connection of its own, so
    // any thread may call it while the store is in use. Stops early, with the rows read so far,
    // once `keepGoing` (when given) returns false. Throws StoreError.
    static QList<QMMessage> readMessages(const QString& path, const QUuid& sessionId,
                                         const std::function<bool()>& keepGoing = {});
    // The same read handed on in batches as it goes, so the caller can decode and let go of one
    // batch before the next is read: `takeBatch` gets the next rows, oldest first, once they
    // hold `batchBytes` of content or more (or the read has ended), and stops the read by
    // returning false. Throws StoreError.
    static void readMessages(const QString& path, const QUuid& sessionId, qsizetype batchBytes,
                             const std::function<bool(QList<QMMessage>)>& takeBatch);
    // How many messages a session holds.
    qint64 messageCount(const QUuid& sessionId) const;

signals:
    void sessionInserted(const QUuid& sessionId);
    void sessionChanged(const QUuid& sessionId);
    void messageAppended(const QUuid& sessionId, const QUuid& messageId);
    // The last background write under way has ended, written or refused.
    void backgroundWritesDone();

private:
    SessionStore(SqliteDb db, QString path);

    SqliteDb m_db;
    QString m_path;
    int m_busyTimeoutMs = 0;
    std::unique_ptr<QLockFile> m_lock;
    // The one thread of background writes; goes first, waiting for them, before the connection.
    std::unique_ptr<QThreadPool> m_writer;
    int m_backgroundWrites = 0; // started and not yet reported ended on the GUI thread
};

} // namespace qm
