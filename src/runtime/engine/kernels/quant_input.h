#pragma once

#include "runtime/engine/kernels/kernel_types.h"

#include <vector>

namespace qm::engine {

// Owns the derived forms of a quantized product's input (see QuantInput) and rebuilds them for
// each new input; reuses its buffers, so a long-lived one allocates only while inputs grow.
class QuantInputBuffer
{
public:
    // x: tokens rows of cols floats, ldx apart; cols must be a multiple of groupSize and 32.
    // The returned view points into x and into this buffer until the next prepare().
    QuantInput prepare(const float *x, int tokens, int cols, std::size_t ldx, int groupSize);

private:
    std::vector<float> m_nibbleOrder;
    std::vector<float> m_groupSums;
    std::vector<float> m_wordOrder;
};

} // namespace qm::engine
