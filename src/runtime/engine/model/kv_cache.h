#pragma once

#include <cstddef>
#include <vector>

namespace qm::engine {

// One layer's keys and values: kvDim floats per position, and for a sliding-window layer the
// number of positions it attends to (0: every earlier one).
struct KvLayerShape
{
    int kvDim = 0;
    int window = 0;
};

// Keys and values of every layer for positions [0, capacity), float32, [position][kvDim] per
// layer. Memory grows with the positions actually used and never past the capacity. A
// sliding-window layer keeps only a ring of window + step - 1 rows (the positions its last step's
// tokens can see); position p lives in row p % ring.
class KvCache
{
public:
    KvCache(int layers, int kvDim, int capacity);
    KvCache(std::vector<KvLayerShape> layers, int capacity);

    int capacity() const { return m_capacity; }
    // The widest layer's kvDim.
    int kvDim() const { return m_maxKvDim; }
    const KvLayerShape &layerShape(int layer) const { return m_layers[layer]; }

    // Makes positions [0, positions) writable; positions <= capacity().
    void reserve(int positions);
    // Makes a step over positions [start, start + tokens) writable: reserve(), and rings wide
    // enough that no token of the step overwrites a position another token still sees.
    void beginStep(int start, int tokens);
    // Whether a sequence cut back to `count` positions still has, in every ring, the positions
    // the next one attends to (else it must be fed again from the start).
    bool holdsPrefix(int count) const;

    float *keys(int layer, int position) { return m_keys[layer].data() + offset(layer, position); }
    float *values(int layer, int position) { return m_values[layer].data() + offset(layer, position); }
    const float *keys(int layer, int position) const { return m_keys[layer].data() + offset(layer, position); }
    const float *values(int layer, int position) const { return m_values[layer].data() + offset(layer, position); }

    // Bytes held now.
    std::size_t byteSize() const;

private:
    static constexpr int kHeadroom = 256; // positions reserve() leaves room for beyond those asked

    std::size_t offset(int layer, int position) const
    {
        const int ring = m_ringRows[layer];
        const int row = ring > 0 ? position % ring : position;
        return static_cast<std::size_t>(row) * m_layers[layer].kvDim;
    }
    void resizeRing(int layer, int rows);

    std::vector<KvLayerShape> m_layers;
    int m_maxKvDim = 0;
    int m_capacity;
    int m_reserved = 0;
    int m_end = 0;                // one past the last position written
    std::vector<int> m_ringRows;  // per layer: rows of its ring, 0 for a full layer
    std::vector<std::vector<float>> m_keys;
    std::vector<std::vector<float>> m_values;
};

} // namespace qm::engine
