/*
 * Wraps SQLite's C handles in owning objects and turns failed result codes into SqliteError.
 * Statements and transactions keep a reference to the SqliteDb they were made with, so it must
 * outlive them and not be moved meanwhile. Preparing, binding and stepping pass their codes
 * through check(), which fetches the error details from the connection. A query runs as prepare,
 * bind, step, then column getters for the current row.
 */
#include "model/sqlite_db.h"

#include <QFile>

#include <sqlite3.h>

namespace qm {

SqliteError::SqliteError(int extendedCode, const QString& message)
    : std::runtime_error(message.toStdString())
    , m_code(extendedCode)
    , m_message(message)
{
}

void SqliteDb::Closer::operator()(sqlite3* db) const
{
    // With statements still unfinalized, the v2 call defers the real close until the last of them
    // is finalized, where sqlite3_close would refuse.
    sqlite3_close_v2(db);
}

SqliteDb::SqliteDb(sqlite3* db)
    : m_db(db)
{
}

SqliteDb SqliteDb::open(const QString& path, Mode mode)
{
    sqlite3* raw = nullptr;
    const QByteArray name = mode == Mode::inspect || path == u":memory:" ? path.toUtf8() : QFile::encodeName(path);
    const int flags = mode == Mode::inspect    ? SQLITE_OPEN_READONLY | SQLITE_OPEN_URI
                      : mode == Mode::readOnly          ? SQLITE_OPEN_READONLY
                      : mode == Mode::existingReadWrite ? SQLITE_OPEN_READWRITE
                                                        : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    const int rc = sqlite3_open_v2(name.constData(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    // Takes ownership before the code is checked: a failed open usually still yields a handle,
    // which has to be closed when the throw below unwinds. The handle is null only when SQLite
    // could not allocate it, hence the errstr fallback.
    SqliteDb db(raw);
    if (rc != SQLITE_OK) {
        const QString message = raw ? QString::fromUtf8(sqlite3_errmsg(raw)) : QString::fromUtf8(sqlite3_errstr(rc));
        throw SqliteError(raw ? sqlite3_extended_errcode(raw) : rc, message);
    }
    // From here calls return extended codes, for example 517 (SQLITE_BUSY_SNAPSHOT), which
    // primaryCode() masks to 5 (SQLITE_BUSY).
    sqlite3_extended_result_codes(raw, 1);
    return db;
}

void SqliteDb::check(int resultCode) const
{
    if (resultCode == SQLITE_OK || resultCode == SQLITE_ROW || resultCode == SQLITE_DONE)
        return;
    // The details describe the connection's latest failed call, so check a code before making
    // another call on the same connection.
    throw SqliteError(sqlite3_extended_errcode(handle()), QString::fromUtf8(sqlite3_errmsg(handle())));
}

void SqliteDb::exec(const char* sql)
{
    check(sqlite3_exec(handle(), sql, nullptr, nullptr, nullptr));
}

void SqliteDb::setBusyTimeout(int milliseconds)
{
    sqlite3_busy_timeout(handle(), milliseconds);
}

void SqliteDb::setCheckpointOnClose(bool enabled)
{
    // The option is phrased as "no checkpoint", so the flag is inverted: enabled passes 0.
    sqlite3_db_config(handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, enabled ? 0 : 1, nullptr);
}

bool SqliteDb::isReadOnly() const
{
    return sqlite3_db_readonly(handle(), "main") == 1;
}

std::int64_t SqliteDb::changes() const
{
    return sqlite3_changes64(handle());
}

void SqliteStatement::Finalizer::operator()(sqlite3_stmt* statement) const
{
    sqlite3_finalize(statement);
}

SqliteStatement::SqliteStatement(const SqliteDb& db, const char* sql)
    : m_db(db)
{
    sqlite3_stmt* raw = nullptr;
    // Only the first statement in `sql` is compiled. On failure `raw` stays null, so a throw here
    // leaks nothing.
    m_db.check(sqlite3_prepare_v2(db.handle(), sql, -1, &raw, nullptr));
    m_statement.reset(raw);
}

SqliteStatement& SqliteStatement::bind(int index, const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    // SQLITE_TRANSIENT makes SQLite copy the bytes, since `utf8` is gone when this returns.
    m_db.check(sqlite3_bind_text64(m_statement.get(), index, utf8.constData(), static_cast<sqlite3_uint64>(utf8.size()),
                                   SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}

SqliteStatement& SqliteStatement::bind(int index, const QByteArray& blob)
{
    // A zero-length blob, not NULL, for empty bytes.
    m_db.check(sqlite3_bind_blob64(m_statement.get(), index, blob.isEmpty() ? "" : blob.constData(),
                                   static_cast<sqlite3_uint64>(blob.size()), SQLITE_TRANSIENT));
    return *this;
}

SqliteStatement& SqliteStatement::bind(int index, std::int64_t value)
{
    m_db.check(sqlite3_bind_int64(m_statement.get(), index, value));
    return *this;
}

SqliteStatement& SqliteStatement::bind(int index, std::optional<std::int64_t> value)
{
    if (value)
        return bind(index, *value);
    m_db.check(sqlite3_bind_null(m_statement.get(), index));
    return *this;
}

bool SqliteStatement::step()
{
    const int rc = sqlite3_step(m_statement.get());
    m_db.check(rc);
    return rc == SQLITE_ROW;
}

void SqliteStatement::run()
{
    // Any rows are discarded; stepping on to the end completes the statement, so it does not stay
    // busy.
    while (step()) {
    }
}

bool SqliteStatement::isNull(int column) const
{
    return sqlite3_column_type(m_statement.get(), column) == SQLITE_NULL;
}

QString SqliteStatement::text(int column) const
{
    // Fetch the text before its size: this call may convert the value to UTF-8, and the byte count
    // must be that of the converted form. NULL gives a null QString.
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(m_statement.get(), column));
    return QString::fromUtf8(data, sqlite3_column_bytes(m_statement.get(), column));
}

QByteArray SqliteStatement::blob(int column) const
{
    const auto* data = static_cast<const char*>(sqlite3_column_blob(m_statement.get(), column));
    return QByteArray(data, sqlite3_column_bytes(m_statement.get(), column));
}

std::int64_t SqliteStatement::integer(int column) const
{
    return sqlite3_column_int64(m_statement.get(), column);
}

std::optional<std::int64_t> SqliteStatement::optionalInteger(int column) const
{
    // Needed because integer() reads NULL as 0.
    if (isNull(column))
        return std::nullopt;
    return integer(column);
}

SqliteTransaction::SqliteTransaction(SqliteDb& db)
    : m_db(db)
{
    // Takes the write lock now, so a competing writer shows up here and not midway through the
    // work. If this throws, the destructor does not run and nothing is rolled back.
    m_db.exec("BEGIN IMMEDIATE");
}

SqliteTransaction::~SqliteTransaction()
{
    // Calls SQLite directly because exec() could throw out of a destructor.
    if (!m_done)
        sqlite3_exec(m_db.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void SqliteTransaction::commit()
{
    // A statement still stepping keeps a read transaction open past COMMIT, and with it the WAL
    // can neither be checkpointed to its end nor restarted, so it would grow for the whole run.
    for (sqlite3_stmt* statement = sqlite3_next_stmt(m_db.handle(), nullptr); statement;
         statement = sqlite3_next_stmt(m_db.handle(), statement)) {
        // A SqliteStatement reset here keeps its bindings, but its next step() starts again at the
        // first row.
        if (sqlite3_stmt_busy(statement))
            sqlite3_reset(statement);
    }
    m_db.exec("COMMIT");
    // Reached only when COMMIT succeeded; if it threw, the destructor still rolls back.
    m_done = true;
}

} // namespace qm
