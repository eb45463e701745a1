#pragma once

#include <QString>

#include <optional>

namespace qm {

// The outcome of a write or a removal.
struct CredentialResult {
    bool ok = false;
    QString error; // why it failed; empty on success
};

// The outcome of a read: ok with no secret when there is no item.
struct CredentialRead {
    bool ok = false;
    std::optional<QString> secret;
    QString error;
};

// A place for secrets kept out of the settings file, one text per key.
//
// Threading: used from the GUI thread only.
class CredentialStore {
public:
    virtual ~CredentialStore() = default;

    // The secret stored under `key`; not ok when the store cannot be reached.
    virtual CredentialRead read(const QString& key) = 0;
    // Stores `secret` under `key`, replacing any earlier one. Ok only once the store confirmed it.
    virtual CredentialResult write(const QString& key, const QString& secret) = 0;
    // Removes the secret under `key`; removing a missing item succeeds.
    virtual CredentialResult remove(const QString& key) = 0;
};

} // namespace qm
