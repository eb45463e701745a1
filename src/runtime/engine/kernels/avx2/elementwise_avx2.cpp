// The gated activations eight floats at a time.
#include "runtime/engine/kernels/elementwise_vector.h"

namespace qm::engine {

void fillAvx2ElementwiseKernels(KernelTable &table)
{
    using Floats8 = float __attribute__((vector_size(32)));
    using Ints8 = std::int32_t __attribute__((vector_size(32)));
    fillGatedActivations<Floats8, Ints8>(table);
}

} // namespace qm::engine
