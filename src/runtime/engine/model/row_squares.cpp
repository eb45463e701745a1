#include "runtime/engine/model/row_squares.h"

#include "runtime/engine/kernels/elementwise.h"

#include <algorithm>

namespace qm::engine {

void RowSquares::expect(const float *x, int cols)
{
    const int blocks = static_cast<int>((static_cast<std::size_t>(cols) + kNormBlock - 1) / kNormBlock);
    if (blocks != this->blocks()) {
        m_sums.assign(blocks, 0.0);
        m_arrived = std::make_unique<Arrived[]>(blocks);
    } else if (m_pending) {
        for (int b = 0; b < blocks; ++b)
            m_arrived[b].values.store(0, std::memory_order_relaxed);
    }
    m_x = x;
    m_cols = cols;
    m_pending = true;
}

void RowSquares::rowsWritten(int begin, int end)
{
    const int block = static_cast<int>(kNormBlock);
    for (int b = begin / block; b * block < end; ++b) {
        const int first = b * block;
        const int last = std::min(m_cols, first + block);
        const int arrived = std::min(end, last) - std::max(begin, first);
        // The chunk that completes the block sees every other chunk's values (acquire) and sums them.
        if (m_arrived[b].values.fetch_add(arrived, std::memory_order_acq_rel) + arrived == last - first) {
            m_arrived[b].values.store(0, std::memory_order_relaxed);
            m_sums[b] = sumOfSquares(m_x + first, static_cast<std::size_t>(last - first));
        }
    }
}

const double *RowSquares::sums()
{
    m_pending = false;
    return m_sums.data();
}

} // namespace qm::engine
