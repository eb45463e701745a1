#pragma once

#include "platform/credential_store.h"

#include <QHash>

namespace qm {

// A credential store in memory, for tests. It can play a store that cannot be reached, and counts
// the calls it receives.
class MemoryCredentialStore final : public CredentialStore {
public:
    CredentialRead read(const QString& key) override;
    CredentialResult write(const QString& key, const QString& secret) override;
    CredentialResult remove(const QString& key) override;

    // While unavailable, every call fails and nothing changes.
    void setAvailable(bool available) { m_available = available; }
    // What is stored, without counting a call.
    std::optional<QString> peek(const QString& key) const;
    int calls() const { return m_calls; }

private:
    QHash<QString, QString> m_items;
    bool m_available = true;
    int m_calls = 0;
};

} // namespace qm
