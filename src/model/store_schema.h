#pragma once

#include "model/session_store.h"
#include "model/sqlite_db.h"

#include <optional>

namespace qm::storeschema {

// Marks a SQLite file as a session store of ours (the header's application id).
constexpr int applicationId = 0x514D5353;

// What inspecting an existing store file found.
struct Inspection {
    std::optional<StoreOpenFailure> failure; // the store is damaged
    bool verified = false;                   // the store is ours, of this version and intact
};

// Judges an existing store as SQLite opens it, WAL included, without changing it or its side
// files: a read-only connection works on links to (or copies of) the store and its WAL in a
// private folder beside them, where SQLite rebuilds its own index of the WAL. A store SQLite
// cannot open, that is foreign or of another schema version, or that fails its integrity check
// is damaged. Neither damaged nor verified: a missing, empty or new file, one that could not be
// looked at (the real open then judges it), or a check stopped through `cancel`.
Inspection inspectFile(const QString& path, const CancellationToken& cancel);

// Makes `db` ready for use: a fresh database gets the schema; an existing one must be ours, of
// this schema version and intact (the integrity check is left out when `verified`; stopped through
// `cancel`, it fails as unavailable). Sets WAL journaling for a file. Returns the failure, or none.
std::optional<StoreOpenFailure> prepare(SqliteDb& db, bool inMemory, bool verified, const CancellationToken& cancel);

// Why an opening failed whose integrity check was stopped.
QString checkStoppedReason();

// Whether a SQLite error means the file itself is unusable rather than unreachable right now.
bool meansDamaged(const SqliteError& error);

} // namespace qm::storeschema
