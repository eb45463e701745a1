#include "runtime/engine/model/row_squares.h"

#include "runtime/engine/kernels/elementwise.h"

#include <algorithm>

namespace qm::engine {

void RowSquares::expect(const float *x, int cols)
{
    const int blocks = static_cast<int>((static_cast<std::size_t>(cols) + kNormBlock - 1) / kNormBlock);
    m_sums.resize(blocks);
    m_arrived.expect(cols, static_cast<int>(kNormBlock));
    m_x = x;
}

void RowSquares::rowsWritten(int begin, int end)
{
    m_arrived.arrived(begin, end, [&](int first, int last) {
        for (int at = first; at < last; at += static_cast<int>(kNormBlock)) {
            const std::size_t count = std::min<std::size_t>(kNormBlock, static_cast<std::size_t>(last - at));
            m_sums[at / kNormBlock] = sumOfSquares(m_x + at, count);
        }
    });
}

const double *RowSquares::sums()
{
    m_arrived.finished();
    return m_sums.data();
}

} // namespace qm::engine
