#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>

struct sqlite3;
struct sqlite3_stmt;

namespace qm {

// A failed SQLite call: the extended result code and SQLite's message.
class SqliteError : public std::runtime_error {
public:
    SqliteError(int extendedCode, const QString& message);

    int extendedCode() const { return m_code; }
    int primaryCode() const { return m_code & 0xff; }
    const QString& message() const { return m_message; }

private:
    int m_code;
    QString m_message;
};

// One SQLite connection, closed on destruction. Used from one thread at a time.
class SqliteDb final {
public:
    enum class Mode {
        readWrite, // creates the file when missing
        readOnly,  // reads a file that must exist; may share a WAL database with a writer
        existingReadWrite, // writes a file that must exist, beside another connection
        inspect,   // read-only, never writes the database or its WAL; the name is a "file:" URI
    };
    // Opens a database file, or ":memory:". Throws SqliteError.
    static SqliteDb open(const QString& path, Mode mode = Mode::readWrite);

    SqliteDb(SqliteDb&&) noexcept = default;
    SqliteDb& operator=(SqliteDb&&) noexcept = default;

    // Runs one or more statements without results. Throws SqliteError.
    void exec(const char* sql);
    void setBusyTimeout(int milliseconds);
    // Whether closing the last connection checkpoints and removes the WAL (on by default).
    void setCheckpointOnClose(bool enabled);
    bool isReadOnly() const;
    // Rows changed by the last statement.
    std::int64_t changes() const;

    sqlite3* handle() const { return m_db.get(); }
    // Throws SqliteError for a result code that is not OK, ROW or DONE.
    void check(int resultCode) const;

private:
    struct Closer {
        void operator()(sqlite3* db) const;
    };
    explicit SqliteDb(sqlite3* db);

    std::unique_ptr<sqlite3, Closer> m_db;
};

// One prepared statement. Bind indices start at 1, column indices at 0.
class SqliteStatement final {
public:
    SqliteStatement(const SqliteDb& db, const char* sql);

    SqliteStatement& bind(int index, const QString& text);
    SqliteStatement& bind(int index, const QByteArray& blob);
    SqliteStatement& bind(int index, std::int64_t value);
    SqliteStatement& bind(int index, std::optional<std::int64_t> value);

    // Runs to the next row: true when a row is ready, false when done. Throws SqliteError.
    bool step();
    // Runs a statement that returns no rows.
    void run();

    bool isNull(int column) const;
    QString text(int column) const;
    QByteArray blob(int column) const;
    std::int64_t integer(int column) const;
    std::optional<std::int64_t> optionalInteger(int column) const;

private:
    struct Finalizer {
        void operator()(sqlite3_stmt* statement) const;
    };

    const SqliteDb& m_db;
    std::unique_ptr<sqlite3_stmt, Finalizer> m_statement;
};

// An immediate write transaction, rolled back unless committed. Committing resets every
// statement of the connection that is still stepping.
class SqliteTransaction final {
public:
    explicit SqliteTransaction(SqliteDb& db);
    ~SqliteTransaction();
    SqliteTransaction(const SqliteTransaction&) = delete;
    SqliteTransaction& operator=(const SqliteTransaction&) = delete;

    void commit();

private:
    SqliteDb& m_db;
    bool m_done = false;
};

} // namespace qm
