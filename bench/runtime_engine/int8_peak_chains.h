#pragma once

// The register-only loop of the int8 peak files, one per instruction set. Internal linkage: each
// file compiles its own copy with its own instruction set.

#include <cstdint>
#include <immintrin.h>

namespace qm::bench {
namespace {

// A vector of Vec (__m256i, or __m512i in files built for AVX-512) with every byte b.
template<class Vec>
Vec splatBytes(char b)
{
    if constexpr (sizeof(Vec) == 64)
        return _mm512_set1_epi8(b);
    else
        return _mm256_set1_epi8(b);
}

// Lane 0 of the 32-bit sums of a and b.
template<class Vec>
std::int32_t firstLaneOfSum(Vec a, Vec b)
{
    if constexpr (sizeof(Vec) == 64)
        return _mm_cvtsi128_si32(_mm512_castsi512_si128(_mm512_add_epi32(a, b)));
    else
        return _mm256_extract_epi32(_mm256_add_epi32(a, b), 0);
}

// Six independent accumulators, each with its own operands so that no product can be shared or
// hoisted; step(acc, u, s) returns acc plus the products of u and s. Returns the multiply-adds
// done (macsPerStep per step). Every loop over the chains is unrolled: an array indexed in a loop
// the compiler keeps stays on the stack, and each round then waited on a store and a load.
template<class Vec = __m256i, class Step>
std::int64_t runChains(std::int64_t rounds, std::int32_t &sink, int macsPerStep, Step step)
{
    constexpr int kChains = 6;
    Vec acc[kChains];
    Vec u[kChains];
    Vec s = splatBytes<Vec>(-5);
    #pragma GCC unroll 6
    for (int c = 0; c < kChains; ++c) {
        acc[c] = splatBytes<Vec>(0);
        u[c] = splatBytes<Vec>(static_cast<char>(c + 1));
    }
    for (std::int64_t r = 0; r < rounds; ++r) {
        #pragma GCC unroll 6
        for (int c = 0; c < kChains; ++c)
            acc[c] = step(acc[c], u[c], s);
        // Operands the compiler cannot see through: every round computes anew.
        __asm__ volatile("" : "+v"(u[0]), "+v"(u[1]), "+v"(u[2]), "+v"(u[3]), "+v"(u[4]), "+v"(u[5]), "+v"(s));
    }
    std::int32_t total = 0;
    #pragma GCC unroll 3
    for (int c = 0; c < kChains; c += 2)
        total += firstLaneOfSum(acc[c], acc[c + 1]);
    sink += total;
    return rounds * kChains * macsPerStep;
}

} // namespace
} // namespace qm::bench
