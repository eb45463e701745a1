#pragma once

#include <QDateTime>
#include <QVariantList>

namespace qm {

// The resume menu's items from the application's list of stored sessions (maps with "id",
// "title", "updatedAt" and "messageCount"), in the same order: maps with "id", "title", "detail"
// ("N messages · <relative date>") and "enabled". With no session, the one inert item
// "No previous sessions".
QVariantList resumeMenuEntries(const QVariantList& storedSessions, const QDateTime& now);

} // namespace qm
