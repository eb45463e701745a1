#include "runtime/engine/model/kv_cache.h"

#include <algorithm>

namespace qm::engine {

KvCache::KvCache(int layers, int kvDim, int capacity)
    : KvCache(std::vector<KvLayerShape>(layers, KvLayerShape{kvDim, 0}), capacity)
{
}

KvCache::KvCache(std::vector<KvLayerShape> layers, int capacity)
    : m_layers(std::move(layers))
    , m_capacity(capacity)
    , m_ringRows(m_layers.size(), 0)
    , m_full(m_layers.size())
    , m_rings{std::vector<std::vector<float>>(m_layers.size()), std::vector<std::vector<float>>(m_layers.size())}
{
    for (const auto &layer : m_layers)
        m_maxKvDim = std::max(m_maxKvDim, layer.kvDim);
}

void KvCache::reserve(int positions)
{
    if (positions <= m_reserved)
        return;
    // Grow by half again to keep reallocation rare, and leave room for at least the next 256
    // positions: a prompt step reserved exactly its own length, and the first token decoded after
    // it moved the whole cache (28 MB for 1.5B after 512 tokens). Capped at capacity.
    const int target = std::min(m_capacity, std::max({positions + kHeadroom, m_reserved + m_reserved / 2}));
    // Rings are sized by beginStep(); each full layer moves to a larger block with its rows.
    for (std::size_t i = 0; i < m_layers.size(); ++i) {
        if (m_layers[i].window > 0)
            continue;
        const std::size_t dim = m_layers[i].kvDim;
        HugePageVector<float, kLayerHugePageBytes> block(2 * static_cast<std::size_t>(target) * dim);
        const std::size_t held = static_cast<std::size_t>(m_reserved) * dim;
        if (held > 0) {
            std::copy_n(m_full[i].data(), held, block.data());
            std::copy_n(m_full[i].data() + held, held, block.data() + static_cast<std::size_t>(target) * dim);
        }
        m_full[i] = std::move(block);
    }
    m_reserved = target;
}

void KvCache::beginStep(int start, int tokens)
{
    reserve(start + tokens);
    for (std::size_t i = 0; i < m_layers.size(); ++i) {
        const int window = m_layers[i].window;
        if (window > 0 && m_ringRows[i] < window + tokens - 1)
            resizeRing(static_cast<int>(i), window + tokens - 1);
    }
    m_end = start + tokens;
}

void KvCache::resizeRing(int layer, int rows)
{
    const std::size_t dim = m_layers[layer].kvDim;
    const int oldRows = m_ringRows[layer];
    for (auto *side : {&m_rings[0], &m_rings[1]}) {
        std::vector<float> ring(static_cast<std::size_t>(rows) * dim);
        // Move the positions the old ring holds to their rows in the new one.
        for (int p = std::max(0, m_end - oldRows); p < m_end && oldRows > 0; ++p)
            std::copy_n((*side)[layer].data() + static_cast<std::size_t>(p % oldRows) * dim, dim,
                        ring.data() + static_cast<std::size_t>(p % rows) * dim);
        (*side)[layer] = std::move(ring);
    }
    m_ringRows[layer] = rows;
}

bool KvCache::holdsPrefix(int count) const
{
    for (std::size_t i = 0; i < m_layers.size(); ++i) {
        const int window = m_layers[i].window;
        if (window == 0 || count > m_end)
            continue;
        // The next position (count) attends to [count - window + 1, count).
        const int oldestNeeded = std::max(0, count - window + 1);
        if (oldestNeeded < m_end - m_ringRows[i])
            return false;
    }
    return true;
}

std::size_t KvCache::byteSize() const
{
    std::size_t floats = 0;
    for (std::size_t i = 0; i < m_layers.size(); ++i)
        floats += m_full[i].size() + m_rings[0][i].size() + m_rings[1][i].size();
    return floats * sizeof(float);
}

} // namespace qm::engine
