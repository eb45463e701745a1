// The AVX-512 VNNI sequence of the int8 prompt products: vpdpbusd on 512-bit registers (64 multiply-adds).
#include "int8_peak.h"
#include "int8_peak_chains.h"

namespace qm::bench {

std::int64_t int8PeakAvx512Vnni(std::int64_t rounds, std::int32_t &sink)
{
    return runChains<__m512i>(rounds, sink, 64,
                              [](__m512i acc, __m512i u, __m512i s) { return _mm512_dpbusd_epi32(acc, u, s); });
}

} // namespace qm::bench
