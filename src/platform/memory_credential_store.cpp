#include "platform/memory_credential_store.h"

namespace qm {

namespace {
const QString kUnavailable = QStringLiteral("no credential store is available");
}

CredentialRead MemoryCredentialStore::read(const QString& key)
{
    ++m_calls;
    if (!m_available)
        return {false, std::nullopt, kUnavailable};
    return {true, peek(key), {}};
}

CredentialResult MemoryCredentialStore::write(const QString& key, const QString& secret)
{
    ++m_calls;
    if (!m_available)
        return {false, kUnavailable};
    m_items.insert(key, secret);
    return {true, {}};
}

CredentialResult MemoryCredentialStore::remove(const QString& key)
{
    ++m_calls;
    if (!m_available)
        return {false, kUnavailable};
    m_items.remove(key);
    return {true, {}};
}

std::optional<QString> MemoryCredentialStore::peek(const QString& key) const
{
    const auto it = m_items.constFind(key);
    if (it == m_items.constEnd())
        return std::nullopt;
    return *it;
}

} // namespace qm
