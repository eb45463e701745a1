#pragma once

#include <cstddef>
#include <vector>

namespace qm::engine {

// Keys and values of every layer for positions [0, capacity), float32, [position][kvHeads * headDim]
// per layer. Memory grows with the positions actually used and never past the capacity.
class KvCache
{
public:
    KvCache(int layers, int kvDim, int capacity);

    int capacity() const { return m_capacity; }
    int kvDim() const { return m_kvDim; }

    // Makes positions [0, positions) writable; positions <= capacity().
    void reserve(int positions);

    float *keys(int layer, int position) { return m_keys[layer].data() + static_cast<std::size_t>(position) * m_kvDim; }
    float *values(int layer, int position) { return m_values[layer].data() + static_cast<std::size_t>(position) * m_kvDim; }
    const float *keys(int layer, int position) const
    {
        return m_keys[layer].data() + static_cast<std::size_t>(position) * m_kvDim;
    }
    const float *values(int layer, int position) const
    {
        return m_values[layer].data() + static_cast<std::size_t>(position) * m_kvDim;
    }

    // Bytes held now.
    std::size_t byteSize() const;

private:
    int m_kvDim;
    int m_capacity;
    int m_reserved = 0;
    std::vector<std::vector<float>> m_keys;
    std::vector<std::vector<float>> m_values;
};

} // namespace qm::engine
