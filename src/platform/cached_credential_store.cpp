#include "platform/cached_credential_store.h"

namespace qm {

CachedCredentialStore::CachedCredentialStore(std::unique_ptr<CredentialStore> backend)
    : m_backend(std::move(backend))
{
}

CredentialRead CachedCredentialStore::read(const QString& key)
{
    const auto known = m_known.constFind(key);
    if (known != m_known.constEnd())
        return {true, *known, {}};
    CredentialRead result = m_backend->read(key);
    if (result.ok)
        m_known.insert(key, result.secret);
    return result;
}

CredentialResult CachedCredentialStore::write(const QString& key, const QString& secret)
{
    const auto known = m_known.constFind(key);
    if (known != m_known.constEnd() && *known == secret)
        return {true, {}};
    CredentialResult result = m_backend->write(key, secret);
    if (result.ok)
        m_known.insert(key, secret);
    else
        m_known.remove(key);
    return result;
}

CredentialResult CachedCredentialStore::remove(const QString& key)
{
    const auto known = m_known.constFind(key);
    if (known != m_known.constEnd() && !known->has_value())
        return {true, {}};
    CredentialResult result = m_backend->remove(key);
    if (result.ok)
        m_known.insert(key, std::nullopt);
    else
        m_known.remove(key);
    return result;
}

} // namespace qm
