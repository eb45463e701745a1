#pragma once

namespace qm::engine {

// What the CPU and the operating system support. Compiled without SIMD flags.
struct CpuFeatures
{
    bool avx2 = false;   // with FMA and F16C
    bool avx512 = false; // F, BW, VL, DQ
    bool avxVnni = false;    // 256-bit 8-bit dot products (VEX), with AVX2
    bool avx512Vnni = false; // 8-bit dot products (EVEX), with the AVX-512 set above
};

// Detected once.
const CpuFeatures &cpuFeatures();

} // namespace qm::engine
