#pragma once

// A decoded token's int8 product of one weight row, 8 weight groups at a time: the groups' exact
// integer sums are gathered into the 8 lanes of one register (horizontal adds), then converted
// and scaled once for the 8 groups with their weight scales and input scales as vectors, instead
// of a conversion, two broadcasts and a multiply per group. Included by int8_products.h; used by
// dot-product policies that set kGroupBlocks: with 16-bit nibble sums (`nibblePairs`, AVX2's
// vpmaddubsw) when kNibbleWords, else with dotNibbles' 32-bit sums (vpdpbusd). 4-bit groups give
// the same integer sums either way, so both give the same bytes.

#include "runtime/engine/kernels/simd256.h"

#include <cstdint>

namespace qm::engine {
namespace {

namespace int8 {

// Joins two vectors of four sums per 128-bit half (low: vectors 0-3, high: vectors 4-7) into
// lane i = vector i.
inline __m256i joinHalves(__m256i low, __m256i high)
{
    return _mm256_add_epi32(_mm256_permute2x128_si256(low, high, 0x20), _mm256_permute2x128_si256(low, high, 0x31));
}

// Lane i of the result: the sum of the 32-bit lanes of part(i). Parts are made in order, pairs
// joined as soon as both exist, so that few stay live at once.
template<class Part>
inline __m256i sumLanes(Part &&part)
{
    const auto quarter = [&](int i) {
        return _mm256_hadd_epi32(_mm256_hadd_epi32(part(i), part(i + 1)), _mm256_hadd_epi32(part(i + 2), part(i + 3)));
    };
    const __m256i low = quarter(0);
    return joinHalves(low, quarter(4));
}

// Widens 16-bit lanes to 32 bits by adding neighbours.
inline __m256i widenPairs(__m256i words)
{
    return _mm256_madd_epi16(words, _mm256_set1_epi16(1));
}

// Lane i: the sum of the 16-bit lanes of part(i). Each lane of a part may hold up to
// 2 x 2 x 15 x 127 = 7620 (two vpmaddubsw sums of 4-bit codes against int8 inputs, at most 127 in
// size since inputs are rounded from x * 127 / max|x|), or twice that when a part adds two
// chunks: one round of 16-bit horizontal adds gives at most 30480, below 32767. A second round
// (`TwoRounds`, parts of one chunk only) gives at most 4 x 7620 = 30480 too.
template<bool TwoRounds, class Part>
inline __m256i sumWords(Part &&part)
{
    const auto quarter = [&](int i) {
        const __m256i h0 = _mm256_hadd_epi16(part(i), part(i + 1));
        const __m256i h1 = _mm256_hadd_epi16(part(i + 2), part(i + 3));
        if constexpr (TwoRounds)
            return widenPairs(_mm256_hadd_epi16(h0, h1));
        else
            return _mm256_hadd_epi32(widenPairs(h0), widenPairs(h1));
    };
    const __m256i low = quarter(0);
    return joinHalves(low, quarter(4));
}

// The biases of 8 groups, plus 128 x their scales when codes were taken as code - 128.
template<DType S, bool Shifted>
inline __m256 groupBiases(const std::byte *biases, __m256 scales)
{
    const __m256 b = load8<S>(biases);
    return Shifted ? _mm256_fmadd_ps(_mm256_set1_ps(128.0f), scales, b) : b;
}

// One input row: its int8 codes (4-bit weights: in paired order, 8-bit: in column order), group
// scales and the sums of its dequantized groups.
struct InputRow
{
    const std::int8_t *codes;
    const float *scales;
    const float *groupSums;
};

// The hint of a decoded token's code prefetches (here and in the row kernel): into L2, not L1.
constexpr auto kDecodePrefetchHint = _MM_HINT_T1;

// Adds, for every whole block of 8 groups of row r, scale x input scale x integer sum plus bias
// x input group sum into acc, and returns the first column not covered. Codes are prefetched
// `prefetch` bytes ahead with each 32-byte load, twice per cache line: four prefetches in a burst
// per block read slower from memory (the product alone on 2 threads).
template<class Dot, int Bits, DType S, int Group>
[[gnu::always_inline]] inline int addGroupBlocks(const QuantMatrix &w, InputRow in, int r, int prefetch, __m256 &acc)
{
    constexpr bool shifted = Bits == 8 && Dot::kSignedCodes8;
    constexpr int kBlockCols = 8 * Group;
    constexpr int kBlockBytes = kBlockCols * Bits / 8;
    constexpr std::size_t scaleSize = S == DType::F32 ? 4 : 2;
    const int groups = w.cols / Group;
    const int blocks = groups / 8;
    const std::byte *codes = w.codes + static_cast<std::size_t>(r) * rowBytes(w);
    const std::byte *scales = w.scales + static_cast<std::size_t>(r) * groups * scaleSize;
    const std::byte *biases = w.biases + static_cast<std::size_t>(r) * groups * scaleSize;
    const std::int8_t *a = in.codes;
    const float *d = in.scales;
    const float *inputSums = in.groupSums;
    const __m256i mask = _mm256_set1_epi8(0x0f);
    const auto load = [](const void *p) { return _mm256_loadu_si256(static_cast<const __m256i *>(p)); };
    // 16-bit (kNibbleWords) or 32-bit sums over 64 paired columns: 32 code bytes at p, inputs at x.
    const auto nibbles = [&](const std::byte *p, const std::int8_t *x) {
        _mm_prefetch(reinterpret_cast<const char *>(p + prefetch), kDecodePrefetchHint);
        const __m256i packed = load(p);
        const __m256i lo = _mm256_and_si256(packed, mask);
        const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(packed, 4), mask);
        if constexpr (Dot::kNibbleWords)
            return Dot::nibblePairs(lo, load(x), hi, load(x + 32));
        else
            return Dot::dotNibbles(lo, load(x), hi, load(x + 32));
    };
    // 32-bit sums over 32 columns: 32 code bytes at p, inputs at x.
    const auto bytes = [&](const std::byte *p, const std::int8_t *x) {
        _mm_prefetch(reinterpret_cast<const char *>(p + prefetch), kDecodePrefetchHint);
        return Dot::dotCodes8(load(p), load(x));
    };
    __m256 total = acc; // kept in a register: acc is a reference the compiler would store every block
    for (int b = 0; b < blocks; ++b) {
        __m256i sums;
        if constexpr (Bits == 4 && Group == 32) {
            // A 64-column chunk holds two groups, in its low and high 128-bit halves: two rounds
            // of adds (16-bit: 4 x 7620 at most, as in sumWords) leave, per half, the even groups'
            // then the odd groups' sums.
            __m256i pairs;
            if constexpr (Dot::kNibbleWords) {
                const __m256i h01 = _mm256_hadd_epi16(nibbles(codes, a), nibbles(codes + 32, a + 64));
                const __m256i h23 = _mm256_hadd_epi16(nibbles(codes + 64, a + 128), nibbles(codes + 96, a + 192));
                pairs = widenPairs(_mm256_hadd_epi16(h01, h23));
            } else {
                const __m256i h01 = _mm256_hadd_epi32(nibbles(codes, a), nibbles(codes + 32, a + 64));
                const __m256i h23 = _mm256_hadd_epi32(nibbles(codes + 64, a + 128), nibbles(codes + 96, a + 192));
                pairs = _mm256_hadd_epi32(h01, h23);
            }
            sums = _mm256_permutevar8x32_epi32(pairs, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
        } else if constexpr (Bits == 4 && Group == 64) {
            const auto group = [&](int g) { return nibbles(codes + 32 * g, a + 64 * g); };
            if constexpr (Dot::kNibbleWords)
                sums = sumWords<true>(group);
            else
                sums = sumLanes(group);
        } else if constexpr (Bits == 4) {
            const auto group = [&](int g) {
                const __m256i first = nibbles(codes + 64 * g, a + 128 * g);
                const __m256i second = nibbles(codes + 64 * g + 32, a + 128 * g + 64);
                return Dot::kNibbleWords ? _mm256_add_epi16(first, second) : _mm256_add_epi32(first, second);
            };
            if constexpr (Dot::kNibbleWords)
                sums = sumWords<false>(group);
            else
                sums = sumLanes(group);
        } else {
            sums = sumLanes([&](int g) {
                __m256i v = bytes(codes + Group * g, a + Group * g);
                #pragma GCC unroll 4
                for (int k = 32; k < Group; k += 32)
                    v = _mm256_add_epi32(v, bytes(codes + Group * g + k, a + Group * g + k));
                return v;
            });
        }
        const __m256 ws = load8<S>(scales);
        total = _mm256_fmadd_ps(_mm256_cvtepi32_ps(sums), _mm256_mul_ps(ws, _mm256_loadu_ps(d)), total);
        total = _mm256_fmadd_ps(groupBiases<S, shifted>(biases, ws), _mm256_loadu_ps(inputSums), total);
        codes += kBlockBytes;
        a += kBlockCols;
        scales += 8 * scaleSize;
        biases += 8 * scaleSize;
        d += 8;
        inputSums += 8;
    }
    acc = total;
    return blocks * kBlockCols;
}

// The same for a runtime group size (32, 64 or 128; anything else covers nothing).
template<class Dot, int Bits, DType S>
[[gnu::always_inline]] inline int addGroupBlocks(const QuantMatrix &w, InputRow in, int r, int prefetch, __m256 &acc)
{
    switch (w.groupSize) {
    case 32: return addGroupBlocks<Dot, Bits, S, 32>(w, in, r, prefetch, acc);
    case 64: return addGroupBlocks<Dot, Bits, S, 64>(w, in, r, prefetch, acc);
    case 128: return addGroupBlocks<Dot, Bits, S, 128>(w, in, r, prefetch, acc);
    default: return 0;
    }
}

} // namespace int8

} // namespace
} // namespace qm::engine
