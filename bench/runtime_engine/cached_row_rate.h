#pragma once

#include "runtime/engine/kernels/kernel_types.h"

namespace qm::bench {

// A decoded token's quantized product (one input row) on the calling thread over weights small
// enough to stay in L2 (about 230 KB of codes in rows of `cols` columns, group 64, BF16 scales),
// in weight bytes per second of the thread's processor time: the kernel's own speed, without
// waiting on memory.
double cachedRowRate(int bits, int cols, engine::ActivationPrecision precision);

} // namespace qm::bench
