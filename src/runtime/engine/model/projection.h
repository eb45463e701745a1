#pragma once

#include "runtime/engine/kernels/quant_input.h"
#include "runtime/engine/model/weight_matrix.h"
#include "runtime/engine/thread_pool.h"

#include <span>
#include <vector>

namespace qm::engine {

// One product of a shared input: out[t * ldOut + r] = (x W^T)[t][r] + bias[r].
struct Projection
{
    const WeightMatrix *weight = nullptr;
    const std::vector<float> *bias = nullptr; // optional
    float *out = nullptr;
    std::size_t ldOut = 0;
};

// Runs several products of the same input as one parallel loop over all their output rows, so
// q/k/v (or gate/up) cost one pass of the pool. Keeps the prepared inputs between calls.
class Projector
{
public:
    // x: tokens rows of the weights' column count, ldx apart. Not reentrant.
    void run(ThreadPool &pool, const KernelTable &kernels, const float *x, int tokens, std::size_t ldx,
             std::span<const Projection> projections);

private:
    std::vector<QuantInputBuffer> m_buffers;
};

} // namespace qm::engine
