#pragma once

#include "runtime/engine/model/unit_arrivals.h"

#include <vector>

namespace qm::engine {

// The sums of squares of a row's norm blocks (kNormBlock values each, as rmsNorm adds them),
// made by the chunks of the loop that writes the row: whichever chunk completes a block sums it
// while the block is still in the caches, so the norm in the next loop starts from the sums
// instead of a pass of its own. Byte for byte the blocks' sums rmsNorm makes.
class RowSquares
{
public:
    // Before the loop that writes row x of `cols` values.
    void expect(const float *x, int cols);
    // A chunk has written x[begin, end); every value is written by one chunk of the loop.
    // Safe to call from every thread of the loop at once.
    void rowsWritten(int begin, int end);
    // After that loop has ended: the blocks' sums, in order (blocks() of them). The next expect()
    // starts afresh.
    const double *sums();
    int blocks() const { return static_cast<int>(m_sums.size()); }

private:
    const float *m_x = nullptr;
    std::vector<double> m_sums;
    UnitArrivals m_arrived; // per norm block
};

} // namespace qm::engine
