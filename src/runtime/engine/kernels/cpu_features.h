#pragma once

namespace qm::engine {

// What the CPU and the operating system support. Compiled without SIMD flags.
struct CpuFeatures
{
    bool avx2 = false;   // with FMA and F16C
    bool avx512 = false; // F, BW, VL, DQ
};

// Detected once.
const CpuFeatures &cpuFeatures();

} // namespace qm::engine
