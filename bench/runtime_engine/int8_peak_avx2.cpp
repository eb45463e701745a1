// The AVX2 sequence of the int8 products: two vpmaddubsw, a 16-bit add, vpmaddwd (64 multiply-adds).
#include "int8_peak.h"
#include "int8_peak_chains.h"

namespace qm::bench {

std::int64_t int8PeakAvx2(std::int64_t rounds, std::int32_t &sink)
{
    const __m256i ones = _mm256_set1_epi16(1);
    return runChains(rounds, sink, 64, [&](__m256i acc, __m256i u, __m256i s) {
        const __m256i pairs = _mm256_add_epi16(_mm256_maddubs_epi16(u, s), _mm256_maddubs_epi16(s, u));
        return _mm256_add_epi32(acc, _mm256_madd_epi16(pairs, ones));
    });
}

} // namespace qm::bench
