// The AVX2 sequence of the int8 products: two vpmaddubsw, a 16-bit add, vpmaddwd (64 multiply-adds).
#include "int8_peak.h"

#include <immintrin.h>

namespace qm::bench {

std::int64_t int8PeakAvx2(std::int64_t rounds, std::int32_t &sink)
{
    // Each chain has its own operands, so no product can be shared or hoisted.
    constexpr int kChains = 6;
    __m256i acc[kChains];
    __m256i u[kChains];
    __m256i s = _mm256_set1_epi8(-5);
    const __m256i ones = _mm256_set1_epi16(1);
    for (int c = 0; c < kChains; ++c) {
        acc[c] = _mm256_setzero_si256();
        u[c] = _mm256_set1_epi8(static_cast<char>(c + 1));
    }
    for (std::int64_t r = 0; r < rounds; ++r) {
        #pragma GCC unroll 6
        for (int c = 0; c < kChains; ++c) {
            const __m256i pairs = _mm256_add_epi16(_mm256_maddubs_epi16(u[c], s), _mm256_maddubs_epi16(s, u[c]));
            acc[c] = _mm256_add_epi32(acc[c], _mm256_madd_epi16(pairs, ones));
        }
        // Operands the compiler cannot see through: every round computes anew.
        __asm__ volatile("" : "+x"(u[0]), "+x"(u[1]), "+x"(u[2]), "+x"(u[3]), "+x"(u[4]), "+x"(u[5]), "+x"(s));
    }
    __m256i total = acc[0];
    for (int c = 1; c < kChains; ++c)
        total = _mm256_add_epi32(total, acc[c]);
    sink += _mm256_extract_epi32(total, 0);
    return rounds * kChains * 64;
}

} // namespace qm::bench
