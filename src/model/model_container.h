#pragma once

#include "model/session_store.h"

#include <QString>
#include <QStringList>

#include <memory>

namespace qm {

// The store the application runs on, and what the user should be told about it.
struct ModelContainer {
    std::unique_ptr<SessionStore> store;
    // Texts for the user: a damaged store moved aside, or a run whose conversations will not be kept.
    QStringList notices;
};

// "Quillmoor/sessions.store" under the XDG data folder; empty when there is no data folder.
QString sessionStorePath();

// Opens the session store for this run. One instance at a time holds the store through a lock
// file beside it. A store that is damaged or not ours is moved aside, with ".corrupt-" and the Unix
// time in seconds appended to the store and each side file that exists, and opening is tried once
// more. When the store cannot be used (in use by another instance, a failure that says nothing
// about the file, or a second failed open) nothing more is moved and an in-memory store serves
// this run, with a notice. Gives no store at all when `options.cancelCheck` stopped the opening
// before it had a store (nothing was moved then). Throws StoreError when even the in-memory store
// cannot be made.
ModelContainer makeModelContainer(const QString& storePath, const SessionStore::Options& options);
inline ModelContainer makeModelContainer() { return makeModelContainer(sessionStorePath(), {}); }

} // namespace qm
