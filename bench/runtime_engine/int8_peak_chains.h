#pragma once

// The register-only loop of the int8 peak files, one per instruction set. Internal linkage: each
// file compiles its own copy with its own instruction set.

#include <cstdint>
#include <immintrin.h>

namespace qm::bench {
namespace {

// Six independent accumulators, each with its own operands so that no product can be shared or
// hoisted; step(acc, u, s) returns acc plus the products of u and s. Returns the multiply-adds
// done (macsPerStep per step).
template<class Step>
std::int64_t runChains(std::int64_t rounds, std::int32_t &sink, int macsPerStep, Step step)
{
    constexpr int kChains = 6;
    __m256i acc[kChains];
    __m256i u[kChains];
    __m256i s = _mm256_set1_epi8(-5);
    #pragma GCC unroll 6
    for (int c = 0; c < kChains; ++c) {
        acc[c] = _mm256_setzero_si256();
        u[c] = _mm256_set1_epi8(static_cast<char>(c + 1));
    }
    for (std::int64_t r = 0; r < rounds; ++r) {
        #pragma GCC unroll 6
        for (int c = 0; c < kChains; ++c)
            acc[c] = step(acc[c], u[c], s);
        // Operands the compiler cannot see through: every round computes anew.
        __asm__ volatile("" : "+x"(u[0]), "+x"(u[1]), "+x"(u[2]), "+x"(u[3]), "+x"(u[4]), "+x"(u[5]), "+x"(s));
    }
    __m256i total = acc[0];
    #pragma GCC unroll 6
    for (int c = 1; c < kChains; ++c)
        total = _mm256_add_epi32(total, acc[c]);
    sink += _mm256_extract_epi32(total, 0);
    return rounds * kChains * macsPerStep;
}

} // namespace
} // namespace qm::bench
