#include "model/store_schema.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QUrl>

#include <sqlite3.h>
#include <unistd.h>

namespace qm::storeschema {

namespace {

// Defaults that mirror the record types: a random version-4 UUID and "now" in Unix milliseconds.
#define QM_SQL_UUID                                                                                              \
    "(lower(hex(randomblob(4))) || '-' || lower(hex(randomblob(2))) || '-4' || substr(lower(hex(randomblob(2))), 2) " \
    "|| '-' || substr('89ab', 1 + (abs(random()) % 4), 1) || substr(lower(hex(randomblob(2))), 2) || '-' || "      \
    "lower(hex(randomblob(6))))"
#define QM_SQL_NOW "(CAST((julianday('now') - 2440587.5) * 86400000 AS INTEGER))"

const char* const kCreateSchema =
    "CREATE TABLE meta ("
    "  key TEXT PRIMARY KEY,"
    "  value TEXT NOT NULL);"
    "CREATE TABLE session ("
    "  pk INTEGER PRIMARY KEY,"
    "  id TEXT NOT NULL UNIQUE DEFAULT " QM_SQL_UUID ","
    "  projectPath TEXT NOT NULL DEFAULT '',"
    "  title TEXT NOT NULL DEFAULT '',"
    "  createdAt INTEGER NOT NULL DEFAULT " QM_SQL_NOW ","
    "  updatedAt INTEGER NOT NULL DEFAULT " QM_SQL_NOW ","
    "  modelID TEXT NOT NULL DEFAULT '',"
    "  backendID TEXT NOT NULL DEFAULT '',"
    "  isArchived INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE message ("
    "  pk INTEGER PRIMARY KEY,"
    "  id TEXT NOT NULL UNIQUE DEFAULT " QM_SQL_UUID ","
    "  session_pk INTEGER REFERENCES session(pk) ON DELETE CASCADE,"
    "  role TEXT NOT NULL DEFAULT 'user',"
    "  contentJSON BLOB NOT NULL DEFAULT x'',"
    "  timestamp INTEGER NOT NULL DEFAULT " QM_SQL_NOW ","
    "  tokenEstimate INTEGER);"
    "CREATE INDEX message_by_session ON message(session_pk, timestamp, pk);"
    "CREATE TABLE toolExecution ("
    "  pk INTEGER PRIMARY KEY,"
    "  id TEXT NOT NULL UNIQUE DEFAULT " QM_SQL_UUID ","
    "  message_pk INTEGER REFERENCES message(pk) ON DELETE CASCADE,"
    "  callID TEXT NOT NULL DEFAULT '',"
    "  toolName TEXT NOT NULL DEFAULT '',"
    "  argumentsJSON TEXT NOT NULL DEFAULT '',"
    "  riskLevelRaw TEXT NOT NULL DEFAULT 'read',"
    "  approvalState TEXT NOT NULL DEFAULT 'pending',"
    "  resultContent TEXT,"
    "  isError INTEGER NOT NULL DEFAULT 0,"
    "  startedAt INTEGER NOT NULL DEFAULT " QM_SQL_NOW ","
    "  completedAt INTEGER,"
    "  diffPath TEXT,"
    "  diffBefore TEXT,"
    "  diffAfter TEXT);"
    "CREATE INDEX toolExecution_by_message ON toolExecution(message_pk);";

#undef QM_SQL_UUID
#undef QM_SQL_NOW

std::int64_t queryInteger(const SqliteDb& db, const char* sql)
{
    SqliteStatement statement(db, sql);
    return statement.step() ? statement.integer(0) : 0;
}

QString queryText(const SqliteDb& db, const char* sql)
{
    SqliteStatement statement(db, sql);
    return statement.step() ? statement.text(0) : QString();
}

void createSchema(SqliteDb& db)
{
    SqliteTransaction transaction(db);
    db.exec(kCreateSchema);
    SqliteStatement(db, "INSERT INTO meta (key, value) VALUES ('schemaVersion', ?)")
        .bind(1, QString::fromLatin1(SessionStore::schemaVersion))
        .run();
    db.exec(QStringLiteral("PRAGMA application_id = %1").arg(applicationId).toUtf8().constData());
    transaction.commit();
}

StoreOpenFailure damaged(const QString& reason)
{
    return {StoreOpenFailure::Kind::damaged, reason};
}

StoreOpenFailure unavailable(const QString& reason)
{
    return {StoreOpenFailure::Kind::unavailable, reason};
}

// Checks that an existing database is ours and of this schema version.
std::optional<StoreOpenFailure> checkIdentity(const SqliteDb& db)
{
    const std::int64_t appId = queryInteger(db, "PRAGMA application_id");
    if (appId != applicationId)
        return damaged(QStringLiteral("the file is not a Quillmoor session store"));
    QString version;
    try {
        version = queryText(db, "SELECT value FROM meta WHERE key = 'schemaVersion'");
    } catch (const SqliteError& error) {
        if (error.primaryCode() == SQLITE_ERROR) // the table is missing
            return damaged(QStringLiteral("the store has no schema version"));
        throw;
    }
    if (version != QLatin1String(SessionStore::schemaVersion))
        return damaged(QStringLiteral("unknown schema version \"%1\"").arg(version));
    return std::nullopt;
}

// The result of SQLite's quick check, which reads the whole file (seconds for a large store that
// is not cached). Cancelling interrupts it; SQLite then fails it with SQLITE_INTERRUPT.
QString quickCheck(const SqliteDb& db, const CancellationToken& cancel)
{
    const auto interrupt = cancel.onCancel([handle = db.handle()] { sqlite3_interrupt(handle); });
    // An interrupt before the statement runs is forgotten when it starts.
    if (cancel.isCancelled())
        throw SqliteError(SQLITE_INTERRUPT, checkStoppedReason());
    return queryText(db, "PRAGMA quick_check(1)");
}

// Checks an existing database: ours, this schema version, and structurally intact.
std::optional<StoreOpenFailure> validate(const SqliteDb& db, const CancellationToken& cancel)
{
    if (auto failure = checkIdentity(db))
        return failure;
    const QString check = quickCheck(db, cancel);
    if (check != u"ok")
        return damaged(QStringLiteral("the store is corrupt (%1)").arg(check));
    return std::nullopt;
}

} // namespace

QString checkStoppedReason()
{
    return QStringLiteral("the check of the store was stopped");
}

bool meansDamaged(const SqliteError& error)
{
    switch (error.primaryCode()) {
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
    case SQLITE_FORMAT:
        return true;
    default:
        return false;
    }
}

Inspection inspectFile(const QString& path, const CancellationToken& cancel)
{
    const QFileInfo info(path);
    if (!info.isFile() || info.size() == 0)
        return {};
    // Never the store's own side files: SQLite would rebuild the "-shm" index in place.
    QTemporaryDir scratch(info.absolutePath() + QStringLiteral("/.") + info.fileName() + QStringLiteral("-inspect-XXXXXX"));
    if (!scratch.isValid())
        return {};
    const QString view = scratch.filePath(info.fileName());
    for (const QString& suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-journal")}) {
        const QString source = info.absoluteFilePath() + suffix;
        if (!QFileInfo::exists(source))
            continue;
        const bool linked = ::link(QFile::encodeName(source).constData(), QFile::encodeName(view + suffix).constData()) == 0;
        if (!linked && !QFile::copy(source, view + suffix))
            return {}; // cannot be looked at; the real open will tell
    }
    // A read-only connection cannot create the WAL that a store in WAL mode reads through; an
    // empty one holds no changes.
    QFile emptyWal(view + QStringLiteral("-wal"));
    if (!emptyWal.exists() && !emptyWal.open(QIODevice::WriteOnly))
        return {};
    try {
        SqliteDb db = SqliteDb::open(QUrl::fromLocalFile(view).toString(QUrl::FullyEncoded), SqliteDb::Mode::inspect);
        db.setCheckpointOnClose(false);
        if (queryInteger(db, "PRAGMA application_id") == 0 && queryInteger(db, "SELECT count(*) FROM sqlite_master") == 0)
            return {}; // an empty database: becomes a fresh store
        if (auto failure = validate(db, cancel))
            return {failure, false};
        return {std::nullopt, true};
    } catch (const SqliteError& error) {
        if (meansDamaged(error))
            return {damaged(error.message()), false};
        return {}; // the real open will tell
    }
}

std::optional<StoreOpenFailure> prepare(SqliteDb& db, bool inMemory, bool verified, const CancellationToken& cancel)
{
    try {
        // Reading the header is where a file that is not a database shows itself.
        const std::int64_t appId = queryInteger(db, "PRAGMA application_id");
        const std::int64_t objects = queryInteger(db, "SELECT count(*) FROM sqlite_master");
        if (db.isReadOnly())
            return unavailable(QStringLiteral("the store file is read-only"));
        const bool fresh = appId == 0 && objects == 0;
        if (fresh) {
            // Created before WAL is switched on, so the file itself always names its owner and version.
            createSchema(db);
        } else if (auto failure = verified ? checkIdentity(db) : validate(db, cancel)) {
            return failure;
        }
        if (!inMemory && queryText(db, "PRAGMA journal_mode = WAL").compare(u"wal", Qt::CaseInsensitive) != 0)
            return unavailable(QStringLiteral("write-ahead logging could not be enabled"));
        db.exec("PRAGMA foreign_keys = ON; PRAGMA synchronous = FULL;");
        return std::nullopt;
    } catch (const SqliteError& error) {
        if (meansDamaged(error))
            return damaged(error.message());
        return unavailable(error.message());
    }
}

} // namespace qm::storeschema
