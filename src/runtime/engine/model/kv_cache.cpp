#include "runtime/engine/model/kv_cache.h"

#include <algorithm>

namespace qm::engine {

KvCache::KvCache(int layers, int kvDim, int capacity)
    : m_kvDim(kvDim)
    , m_capacity(capacity)
    , m_keys(layers)
    , m_values(layers)
{
}

void KvCache::reserve(int positions)
{
    if (positions <= m_reserved)
        return;
    // Grow by half again (at least 256 positions) to keep reallocation rare, capped at capacity.
    const int target = std::min(m_capacity, std::max({positions, m_reserved + m_reserved / 2, 256}));
    for (auto *side : {&m_keys, &m_values}) {
        for (auto &layer : *side)
            layer.resize(static_cast<std::size_t>(target) * m_kvDim);
    }
    m_reserved = target;
}

std::size_t KvCache::byteSize() const
{
    return 2 * m_keys.size() * static_cast<std::size_t>(m_reserved) * m_kvDim * sizeof(float);
}

} // namespace qm::engine
