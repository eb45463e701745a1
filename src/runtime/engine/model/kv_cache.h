#pragma once

#include "runtime/engine/huge_page_allocator.h"

#include <cstddef>
#include <utility>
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

    float *keys(int layer, int position) { return layerRows(layer, 0) + offset(layer, position); }
    float *values(int layer, int position) { return layerRows(layer, 1) + offset(layer, position); }
    const float *keys(int layer, int position) const { return layerRows(layer, 0) + offset(layer, position); }
    const float *values(int layer, int position) const { return layerRows(layer, 1) + offset(layer, position); }

    // Bytes held now.
    std::size_t byteSize() const;

private:
    static constexpr int kHeadroom = 256; // positions reserve() leaves room for beyond those asked
    // A layer's block at least this large goes in huge pages (up to half of its last page unused).
    static constexpr std::size_t kLayerHugePageBytes = huge_pages::kHugePageBytes / 2;

    std::size_t offset(int layer, int position) const
    {
        const int ring = m_ringRows[layer];
        const int row = ring > 0 ? position % ring : position;
        return static_cast<std::size_t>(row) * m_layers[layer].kvDim;
    }
    void resizeRing(int layer, int rows);
    // A layer's keys (side 0) or values (side 1).
    float *layerRows(int layer, int side) { return const_cast<float *>(std::as_const(*this).layerRows(layer, side)); }
    const float *layerRows(int layer, int side) const
    {
        if (m_ringRows[layer] > 0)
            return m_rings[side][layer].data();
        return m_full[layer].data() + static_cast<std::size_t>(side) * m_reserved * m_layers[layer].kvDim;
    }

    std::vector<KvLayerShape> m_layers;
    int m_maxKvDim = 0;
    int m_capacity;
    int m_reserved = 0;
    int m_end = 0;                // one past the last position written
    std::vector<int> m_ringRows;  // per layer: rows of its ring, 0 for a full layer
    // Per full layer: its reserved keys and then values in one block, from 1 MiB in huge pages, so
    // that a prompt step's tens of megabytes fault in as a few pages. One block per layer, so that
    // growing the cache holds the old and new copies of one layer at a time, not of all of them.
    std::vector<HugePageVector<float, kLayerHugePageBytes>> m_full;
    std::vector<std::vector<float>> m_rings[2]; // keys and values: per sliding layer, its ring
};

} // namespace qm::engine
