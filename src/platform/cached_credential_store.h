#pragma once

#include "platform/credential_store.h"

#include <QHash>

#include <memory>
#include <optional>

namespace qm {

// A write-through cache in front of another credential store. Each key is read from the store
// once; a write or removal that would not change what the store is known to hold makes no call.
// After a failed call the key's state counts as unknown, so the next call goes through.
class CachedCredentialStore final : public CredentialStore {
public:
    explicit CachedCredentialStore(std::unique_ptr<CredentialStore> backend);

    CredentialRead read(const QString& key) override;
    CredentialResult write(const QString& key, const QString& secret) override;
    CredentialResult remove(const QString& key) override;

private:
    std::unique_ptr<CredentialStore> m_backend;
    QHash<QString, std::optional<QString>> m_known; // what the backend holds, per key
};

} // namespace qm
