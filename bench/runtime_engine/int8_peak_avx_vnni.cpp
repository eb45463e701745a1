// The AVX-VNNI sequence of the int8 products: vpdpbusd on 256-bit registers (32 multiply-adds).
#include "int8_peak.h"
#include "int8_peak_chains.h"

namespace qm::bench {

std::int64_t int8PeakAvxVnni(std::int64_t rounds, std::int32_t &sink)
{
    return runChains(rounds, sink, 32,
                     [](__m256i acc, __m256i u, __m256i s) { return _mm256_dpbusd_avx_epi32(acc, u, s); });
}

} // namespace qm::bench
