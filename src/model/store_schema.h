#pragma once

#include "model/session_store.h"
#include "model/sqlite_db.h"

#include <optional>

namespace qm::storeschema {

// Marks a SQLite file as a session store of ours (the header's application id).
constexpr int applicationId = 0x514D5353;

// Looks at an existing store file without touching it or its side files (no locks, no journal):
// a file that is not a database, corrupt, foreign or of another schema version is damaged.
// Returns none for a missing or empty file and when the file could not be looked at.
std::optional<StoreOpenFailure> inspectFile(const QString& path);

// Makes `db` ready for use: a fresh database gets the schema; an existing one must be ours, of
// this schema version and intact. Sets WAL journaling for a file. Returns the failure, or none.
std::optional<StoreOpenFailure> prepare(SqliteDb& db, bool inMemory);

// Whether a SQLite error means the file itself is unusable rather than unreachable right now.
bool meansDamaged(const SqliteError& error);

} // namespace qm::storeschema
