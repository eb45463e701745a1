#pragma once

// Int8-input quantized products on 256-bit registers, shared by the SIMD kernel files that have
// an 8-bit dot product (AVX2's vpmaddubsw/vpmaddwd, AVX-VNNI's and AVX-512 VNNI's vpdpbusd).
// Included only by them; internal linkage, so each file compiles its own copy with its own
// instruction set. A file supplies the dot product as a policy type:
//
//   struct Dot {
//       static constexpr int kTokenBlock;         // input rows per pass over a weight row
//       static constexpr bool kSignedCodes8;      // dotCodes8 sees 8-bit codes as code - 128
//       static constexpr bool kGroupBlocks;       // one input row goes through addGroupBlocks
//       static constexpr bool kNibbleWords;       // ... which then takes nibblePairs (16-bit sums)
//       // per 32-bit lane: sum over its 4 bytes of lo * a + hi * b (lo, hi: 4-bit codes)
//       static __m256i dotNibbles(__m256i lo, __m256i a, __m256i hi, __m256i b);
//       // per 32-bit lane: sum over its 4 bytes of code * a (or (code - 128) * a)
//       static __m256i dotCodes8(__m256i codes, __m256i a);
//       // and gemmStep, gemmWiden for the prompt-step form (int8_gemm.h)
//   };
//
// Per weight row and input row, each 64-column chunk gives 8 lanes of exact int32 sums, which are
// scaled by weight scale x input scale of their group and added up in float; the group biases
// meet the sums of the input's groups once per row.

#include "runtime/engine/kernels/int8_gemm.h"
#include "runtime/engine/kernels/int8_group_blocks.h"
#include "runtime/engine/kernels/simd256.h"

#include <algorithm>
#include <bit>
#include <cstdint>

namespace qm::engine {
namespace {

namespace int8 {

// 32 bytes, or 16 zero-extended for a chunk of 32 columns.
template<bool Half>
inline __m256i loadBytes(const void *p)
{
    if constexpr (Half)
        return _mm256_zextsi128_si256(_mm_loadu_si128(static_cast<const __m128i *>(p)));
    else
        return _mm256_loadu_si256(static_cast<const __m256i *>(p));
}

// Lanes 0-3 get a, lanes 4-7 get b.
inline __m256 halves(float a, float b)
{
    return _mm256_set_m128(_mm_set1_ps(b), _mm_set1_ps(a));
}

// A decoded token (one input row) is bound by how many reads a core keeps in flight: its codes
// are prefetched this far ahead (the rows of a range lie back to back). Measured on an AVX2
// machine with one and two threads: the product's read rate 0.7 of the bandwidth without, 0.85-0.9
// with 1 KiB; whole 1.5B decodes on 2 threads 6% faster with 2 KiB into L2 than 1 KiB into L1.
// On an AVX-512 VNNI machine (Zen 5) the product alone from memory on 1 and 2 threads read 5-15%
// faster with 4 KiB than with 2 KiB.
constexpr int kDecodePrefetchBytes = 4096;

// One weight row against T input rows.
template<class Dot, int Bits, DType S, bool SmallGroups, int T>
void productRow(const QuantMatrix &w, const QuantInput &in, int t0, int r, float *y, std::size_t ldy)
{
    const int cols = w.cols;
    // Group sizes are powers of two (32, 64 or 128): shifts, not divisions per row and chunk.
    const int groupShift = std::countr_zero(static_cast<unsigned>(w.groupSize));
    const int groups = cols >> groupShift;
    const std::size_t groupBase = static_cast<std::size_t>(r) * groups;
    const std::byte *codes = w.codes + static_cast<std::size_t>(r) * rowBytes(w);
    const std::int8_t *a[T];
    const float *d[T];
    __m256 acc[T];
    #pragma GCC unroll 8
    for (int t = 0; t < T; ++t) {
        const std::size_t row = static_cast<std::size_t>(t0 + t);
        a[t] = (Bits == 4 ? in.q8Paired : in.q8) + row * cols;
        d[t] = in.q8Scales + row * groups;
        acc[t] = _mm256_setzero_ps();
    }
    const auto weightScale = [&](int g) { return scalarAt<S>(w.scales, groupBase + g); };

    // Columns [c, c + 64), or [c, c + 32) when Half.
    const auto chunk = [&](int c, auto halfTag) {
        constexpr bool Half = decltype(halfTag)::value;
        const int g = c >> groupShift;
        // Two groups in one chunk only when groups are 32 columns and the chunk is whole.
        constexpr bool Split = SmallGroups && !Half;
        if constexpr (Bits == 4) {
            const __m256i mask = _mm256_set1_epi8(0x0f);
            if constexpr (T == 1)
                _mm_prefetch(reinterpret_cast<const char *>(codes + c / 2 + kDecodePrefetchBytes), kDecodePrefetchHint);
            const __m256i packed = loadBytes<Half>(codes + c / 2);
            const __m256i lo = _mm256_and_si256(packed, mask);
            const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(packed, 4), mask);
            constexpr int oddAt = Half ? 16 : 32;
            // Lane j holds columns c + 8j .. c + 8j + 7.
            const __m256 ws = Split ? halves(weightScale(g), weightScale(g + 1)) : _mm256_set1_ps(weightScale(g));
            #pragma GCC unroll 8
            for (int t = 0; t < T; ++t) {
                const __m256i sums = Dot::dotNibbles(lo, loadBytes<Half>(a[t] + c), hi, loadBytes<Half>(a[t] + c + oddAt));
                // A broadcast straight from memory costs a load, not a shuffle.
                const __m256 ds = Split ? halves(d[t][g], d[t][g + 1]) : _mm256_broadcast_ss(d[t] + g);
                acc[t] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(sums), _mm256_mul_ps(ws, ds), acc[t]);
            }
        } else {
            // Two 32-column halves; lane j of each holds 4 consecutive columns.
            if constexpr (T == 1)
                _mm_prefetch(reinterpret_cast<const char *>(codes + c + kDecodePrefetchBytes), kDecodePrefetchHint);
            const __m256i first = loadBytes<false>(codes + c);
            const __m256i second = Half ? _mm256_setzero_si256() : loadBytes<false>(codes + c + 32);
            const __m256 ws0 = _mm256_set1_ps(weightScale(g));
            const __m256 ws1 = Split ? _mm256_set1_ps(weightScale(g + 1)) : ws0;
            #pragma GCC unroll 8
            for (int t = 0; t < T; ++t) {
                const __m256i sums0 = Dot::dotCodes8(first, loadBytes<false>(a[t] + c));
                if constexpr (Half) {
                    acc[t] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(sums0), _mm256_mul_ps(ws0, _mm256_set1_ps(d[t][g])),
                                             acc[t]);
                } else {
                    const __m256i sums1 = Dot::dotCodes8(second, loadBytes<false>(a[t] + c + 32));
                    if constexpr (Split) {
                        acc[t] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(sums0),
                                                 _mm256_mul_ps(ws0, _mm256_set1_ps(d[t][g])), acc[t]);
                        acc[t] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(sums1),
                                                 _mm256_mul_ps(ws1, _mm256_set1_ps(d[t][g + 1])), acc[t]);
                    } else {
                        acc[t] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_add_epi32(sums0, sums1)),
                                                 _mm256_mul_ps(ws0, _mm256_set1_ps(d[t][g])), acc[t]);
                    }
                }
            }
        }
    };
    const float *sums[T];
    #pragma GCC unroll 8
    for (int t = 0; t < T; ++t)
        sums[t] = in.groupSums + static_cast<std::size_t>(t0 + t) * groups;
    int c = 0;
    if constexpr (T == 1 && Dot::kGroupBlocks)
        c = addGroupBlocks<Dot, Bits, S>(w, {a[0], d[0], sums[0]}, r, kDecodePrefetchBytes, acc[0]);
    const int firstGroupLeft = c >> groupShift; // the blocks added their groups' biases too
    for (; c + kPairedChunk <= cols; c += kPairedChunk)
        chunk(c, std::false_type{});
    if (c < cols)
        chunk(c, std::true_type{});

    // Group biases times the input's group sums (plus 128 x scale when codes were taken as code - 128),
    // for the groups the blocks above left.
    constexpr std::size_t scaleSize = S == DType::F32 ? 4 : 2;
    const std::byte *biases = w.biases + groupBase * scaleSize;
    const std::byte *scales = w.scales + groupBase * scaleSize;
    constexpr bool shifted = Bits == 8 && Dot::kSignedCodes8;
    int g = firstGroupLeft;
    for (; g + 8 <= groups; g += 8) {
        const __m256 b = groupBiases<S, shifted>(biases + g * scaleSize, load8<S>(scales + g * scaleSize));
        #pragma GCC unroll 8
        for (int t = 0; t < T; ++t)
            acc[t] = _mm256_fmadd_ps(b, _mm256_loadu_ps(sums[t] + g), acc[t]);
    }
    float rest[T] = {};
    for (; g < groups; ++g) {
        float b = scalarAt<S>(w.biases, groupBase + g);
        if constexpr (shifted)
            b += 128.0f * scalarAt<S>(w.scales, groupBase + g);
        #pragma GCC unroll 8
        for (int t = 0; t < T; ++t)
            rest[t] += b * sums[t][g];
    }
    #pragma GCC unroll 8
    for (int t = 0; t < T; ++t)
        y[(t0 + t) * ldy + r] = reduceAdd(acc[t]) + rest[t];
}

// Weight rows are taken this many at a time and meet every input row while they sit in the
// caches; the inputs of one token block stay in L1 across them.
constexpr int kRowBlock = 8;

template<class Dot>
void product(const QuantMatrix &w, const QuantInput &in, int rowBegin, int rowEnd, float *y, std::size_t ldy)
{
    withFloatType(w.scaleType, [&](auto scaleType) {
        constexpr DType S = decltype(scaleType)::value;
        // 8-bit codes that go into two nibble passes (no VNNI) pay off only on long inputs.
        const int gemmFrom = w.bits == 4 || !Dot::kSignedCodes8 ? kInt8GemmMinTokens : kInt8GemmNibblePassMinTokens;
        if (in.tokens >= gemmFrom && in.q8Tiles) {
            gemm<Dot, S>(w, in, rowBegin, rowEnd, y, ldy);
            return;
        }
        const auto run = [&](auto bits, auto smallGroups) {
            constexpr int Bits = decltype(bits)::value;
            constexpr bool Small = decltype(smallGroups)::value;
            for (int begin = rowBegin; begin < rowEnd; begin += kRowBlock) {
                forInputBlocks<Dot::kTokenBlock>(in.tokens, begin, std::min(rowEnd, begin + kRowBlock),
                                                 [&](auto block, int t0, int r) {
                    productRow<Dot, Bits, S, Small, decltype(block)::value>(w, in, t0, r, y, ldy);
                });
            }
        };
        using Four = std::integral_constant<int, 4>;
        using Eight = std::integral_constant<int, 8>;
        const bool small = w.groupSize < kPairedChunk;
        if (w.bits == 4)
            small ? run(Four{}, std::true_type{}) : run(Four{}, std::false_type{});
        else
            small ? run(Eight{}, std::true_type{}) : run(Eight{}, std::false_type{});
    });
}

// The dot products of both VNNI flavours (AVX-VNNI, AVX-512 VNNI), given the instruction:
// Dpbusd::apply(acc, unsigned bytes, signed bytes) adds 4-byte dot products to 32-bit lanes;
// Dpbusd::kWide says the instruction set has it on 512-bit registers too (gemmTileWide).
template<class Dpbusd>
struct VnniDot
{
    static constexpr int kTokenBlock = 8;
    static constexpr bool kSignedCodes8 = false; // no 16-bit intermediate: codes go in as they are
    static constexpr bool kGroupBlocks = true;
    static constexpr bool kNibbleWords = false;

    static __m256i dotNibbles(__m256i lo, __m256i a, __m256i hi, __m256i b)
    {
        return Dpbusd::apply(Dpbusd::apply(_mm256_setzero_si256(), lo, a), hi, b);
    }

    static __m256i dotCodes8(__m256i codes, __m256i a) { return Dpbusd::apply(_mm256_setzero_si256(), codes, a); }

    static constexpr bool kGemmWide = Dpbusd::kWide; // the GEMM on 512-bit registers
    static __m256i gemmStep(__m256i acc, __m256i codes, __m256i inputs) { return Dpbusd::apply(acc, codes, inputs); }
    static __m256i gemmWiden(__m256i acc) { return acc; }
};

// The int8 form of one input row (see KernelTable::quantizeInt8); groups are multiples of 32.
inline void quantize(const float *x, int cols, int groupSize, std::int8_t *q, float *scales, float *sums)
{
    const __m256 signBit = _mm256_set1_ps(-0.0f);
    for (int g = 0; g * groupSize < cols; ++g) {
        const float *in = x + g * groupSize;
        __m256 max = _mm256_setzero_ps();
        for (int i = 0; i < groupSize; i += 8)
            max = _mm256_max_ps(max, _mm256_andnot_ps(signBit, _mm256_loadu_ps(in + i)));
        __m128 m = _mm_max_ps(_mm256_castps256_ps128(max), _mm256_extractf128_ps(max, 1));
        m = _mm_max_ps(m, _mm_movehl_ps(m, m));
        m = _mm_max_ss(m, _mm_movehdup_ps(m));
        const float top = _mm_cvtss_f32(m);
        const __m256 inverse = _mm256_set1_ps(top > 0.0f ? 127.0f / top : 0.0f);
        __m256i total = _mm256_setzero_si256();
        for (int i = 0; i < groupSize; i += 32) {
            __m256i v[4];
            for (int k = 0; k < 4; ++k) {
                v[k] = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(in + i + 8 * k), inverse));
                total = _mm256_add_epi32(total, v[k]);
            }
            // Packing interleaves the 128-bit halves; the permute puts the 32 bytes back in order.
            const __m256i words = _mm256_packs_epi32(v[0], v[1]);
            const __m256i words2 = _mm256_packs_epi32(v[2], v[3]);
            const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packs_epi16(words, words2),
                                                              _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(q + g * groupSize + i), bytes);
        }
        __m128i t = _mm_add_epi32(_mm256_castsi256_si128(total), _mm256_extracti128_si256(total, 1));
        t = _mm_add_epi32(t, _mm_shuffle_epi32(t, 0x4e));
        t = _mm_add_epi32(t, _mm_shuffle_epi32(t, 0xb1));
        scales[g] = top / 127.0f;
        sums[g] = scales[g] * static_cast<float>(_mm_cvtsi128_si32(t));
    }
}

} // namespace int8

} // namespace
} // namespace qm::engine
