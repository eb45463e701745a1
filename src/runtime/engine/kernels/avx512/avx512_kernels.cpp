// AVX-512 kernels (F, BW, VL, DQ): 16 floats per register.
#include "runtime/engine/kernels/kernel_table.h"

#include "runtime/engine/kernels/simd_common.h"

// How far ahead of the block in use the decode product prefetches codes, in bytes (1 and 2 KiB
// decode alike on 8 threads; 512 B and 4 KiB read slower).
#ifndef QM_ENGINE_PREFETCH_BYTES
#define QM_ENGINE_PREFETCH_BYTES 1024
#endif

namespace qm::engine {

namespace {

template<DType D>
inline __m512 load16(const std::byte *p)
{
    if constexpr (D == DType::F32) {
        return _mm512_loadu_ps(p);
    } else {
        const __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
        if constexpr (D == DType::BF16)
            return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
        else
            return _mm512_cvtph_ps(h);
    }
}

inline __m512i load16Bytes(const std::byte *p)
{
    return _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
}

// One 4-bit weight row against T input rows. Each group's 16 possible weights (scale * code +
// bias) form a table that vpermps indexes with the codes directly, so a weight costs one
// lookup and no per-group rescaling. Per 32 columns: 16 code bytes whose low nibbles meet the
// even columns and high nibbles the odd ones (inputs in nibble order). Chunks rotate over U
// accumulator sets so that few input rows still keep several FMA chains in flight; Cpg is the
// number of 32-column chunks per group.
template<DType S, int T, int Cpg, int U>
void quant4Row(const QuantMatrix &w, const QuantInput &in, int t0, int r, float *y, std::size_t ldy)
{
    const int groups = groupCount(w);
    const std::byte *codes = w.codes + static_cast<std::size_t>(r) * rowBytes(w);
    const std::size_t groupBase = static_cast<std::size_t>(r) * groups;
    const __m512 levels = _mm512_setr_ps(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const float *x[T];
    __m512 lo[U][T];
    __m512 hi[U][T];
    #pragma GCC unroll 8
    for (int t = 0; t < T; ++t)
        x[t] = in.nibbleOrder + static_cast<std::size_t>(t0 + t) * in.cols;
    #pragma GCC unroll 4
    for (int u = 0; u < U; ++u) {
        #pragma GCC unroll 8
        for (int t = 0; t < T; ++t)
            lo[u][t] = hi[u][t] = _mm512_setzero_ps();
    }
    // G groups per step, so that a step covers at least U chunks.
    const auto step = [&](auto groupsPerStep, int g) {
        constexpr int G = decltype(groupsPerStep)::value;
        __m512 table[G];
        #pragma GCC unroll 4
        for (int i = 0; i < G; ++i)
            table[i] = _mm512_fmadd_ps(_mm512_set1_ps(scalarAt<S>(w.scales, groupBase + g + i)), levels,
                                       _mm512_set1_ps(scalarAt<S>(w.biases, groupBase + g + i)));
        const int c0 = g * Cpg * kNibbleChunk;
        #pragma GCC unroll 4
        for (int j = 0; j < G * Cpg; ++j) {
            const int c = c0 + j * kNibbleChunk;
            const __m512i b = load16Bytes(codes + c / 2);
            const __m512 w0 = _mm512_permutexvar_ps(b, table[j / Cpg]); // uses the low 4 bits only
            const __m512 w1 = _mm512_permutexvar_ps(_mm512_srli_epi32(b, 4), table[j / Cpg]);
            #pragma GCC unroll 8
            for (int t = 0; t < T; ++t) {
                lo[j % U][t] = _mm512_fmadd_ps(w0, _mm512_loadu_ps(x[t] + c), lo[j % U][t]);
                hi[j % U][t] = _mm512_fmadd_ps(w1, _mm512_loadu_ps(x[t] + c + 16), hi[j % U][t]);
            }
        }
    };
    constexpr int kStepGroups = U > Cpg ? U / Cpg : 1;
    int g = 0;
    for (; g + kStepGroups <= groups; g += kStepGroups)
        step(std::integral_constant<int, kStepGroups>{}, g);
    for (; g < groups; ++g)
        step(std::integral_constant<int, 1>{}, g);
    #pragma GCC unroll 8
    for (int t = 0; t < T; ++t) {
        __m512 sum = _mm512_add_ps(lo[0][t], hi[0][t]);
        #pragma GCC unroll 4
        for (int u = 1; u < U; ++u)
            sum = _mm512_add_ps(sum, _mm512_add_ps(lo[u][t], hi[u][t]));
        y[(t0 + t) * ldy + r] = _mm512_reduce_add_ps(sum);
    }
}

// Accumulator sets per input-row count: about eight FMA chains in flight.
template<int T>
inline constexpr int kChains = T == 1 ? 4 : (T == 2 ? 2 : 1);

template<DType S, int T>
void quant4Row(const QuantMatrix &w, const QuantInput &in, int t0, int r, float *y, std::size_t ldy)
{
    switch (w.groupSize / kNibbleChunk) {
    case 1: quant4Row<S, T, 1, kChains<T>>(w, in, t0, r, y, ldy); break;
    case 2: quant4Row<S, T, 2, kChains<T>>(w, in, t0, r, y, ldy); break;
    default: quant4Row<S, T, 4, kChains<T>>(w, in, t0, r, y, ldy); break;
    }
}

// Up to 16 consecutive F32, F16 or BF16 values as floats; lanes outside `mask` are zero.
template<DType D>
inline __m512 load16Masked(const std::byte *p, __mmask16 mask)
{
    if constexpr (D == DType::F32) {
        return _mm512_maskz_loadu_ps(mask, p);
    } else {
        const __m256i h = _mm256_maskz_loadu_epi16(mask, p);
        if constexpr (D == DType::BF16)
            return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
        else
            return _mm512_cvtph_ps(h);
    }
}

inline __mmask16 firstLanes(int n)
{
    return n >= 16 ? static_cast<__mmask16>(0xffff) : static_cast<__mmask16>((1u << n) - 1);
}

// One 4-bit weight row against a single input row (decode). A block of 128 columns is 16 code
// words; nibble k of every word is isolated with a shift and a mask and converted, and meets 16
// inputs in word order, so a block needs no shuffles beyond spreading its groups' scales over
// the lanes. The biases meet the input's group sums once per row.
template<DType S>
void quant4Decode(const QuantMatrix &w, const QuantInput &in, int r, float *y)
{
    const int groups = groupCount(w);
    const std::byte *codes = w.codes + static_cast<std::size_t>(r) * rowBytes(w);
    const std::size_t groupBase = static_cast<std::size_t>(r) * groups;
    constexpr std::size_t scaleSize = S == DType::F32 ? 4 : 2;
    const std::byte *scales = w.scales + groupBase * scaleSize;
    const std::byte *biases = w.biases + groupBase * scaleSize;
    const int groupsPerBlock = kWordBlock / w.groupSize;
    // Lane i holds columns 8i..8i+7 of a block: its group within the block.
    const __m512i laneIndex = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m512i lanes = _mm512_srlv_epi32(_mm512_slli_epi32(laneIndex, 3),
                                            _mm512_set1_epi32(__builtin_ctz(static_cast<unsigned>(w.groupSize))));
    const __m512i nibble = _mm512_set1_epi32(0xf);
    __m512 total0 = _mm512_setzero_ps();
    __m512 total1 = _mm512_setzero_ps();
    const int blocks = (w.cols + kWordBlock - 1) / kWordBlock;
    for (int b = 0; b < blocks; ++b) {
        const int firstColumn = b * kWordBlock;
        const std::byte *blockCodes = codes + firstColumn / 2;
        // The hardware prefetcher alone leaves the 8-thread stream well short of bandwidth.
        _mm_prefetch(reinterpret_cast<const char *>(blockCodes) + QM_ENGINE_PREFETCH_BYTES, _MM_HINT_T0);
        // Masked loads stall on uncached lines here: only the last, partial block uses one.
        const __m512i words = firstColumn + kWordBlock <= w.cols
                                  ? _mm512_loadu_si512(blockCodes)
                                  : _mm512_maskz_loadu_epi32(firstLanes((w.cols - firstColumn) / 8), blockCodes);
        const float *x = in.wordOrder + firstColumn;
        __m512 acc[4];
        #pragma GCC unroll 8
        for (int k = 0; k < 8; ++k) {
            const __m512i q = _mm512_and_si512(_mm512_srli_epi32(words, 4 * k), nibble);
            const __m512 product = _mm512_mul_ps(_mm512_cvtepi32_ps(q), _mm512_loadu_ps(x + 16 * k));
            acc[k % 4] = k < 4 ? product : _mm512_add_ps(acc[k % 4], product);
        }
        const int g0 = b * groupsPerBlock;
        const __m512 blockScales = _mm512_permutexvar_ps(
            lanes, load16Masked<S>(scales + g0 * scaleSize, firstLanes(std::min(groupsPerBlock, groups - g0))));
        const __m512 sum = _mm512_add_ps(_mm512_add_ps(acc[0], acc[1]), _mm512_add_ps(acc[2], acc[3]));
        if (b % 2 == 0)
            total0 = _mm512_fmadd_ps(sum, blockScales, total0);
        else
            total1 = _mm512_fmadd_ps(sum, blockScales, total1);
    }
    const float *sums = in.groupSums;
    for (int g = 0; g < groups; g += 16) {
        const __m512 bias = load16Masked<S>(biases + g * scaleSize, firstLanes(groups - g));
        total0 = _mm512_fmadd_ps(bias, _mm512_maskz_loadu_ps(firstLanes(groups - g), sums + g), total0);
    }
    y[r] = _mm512_reduce_add_ps(_mm512_add_ps(total0, total1));
}

// One 8-bit weight row against T input rows: codes in column order, 32 per step; the group
// scale multiplies the code sums and the bias meets the input's group sums.
template<DType S, int T>
void quant8Row(const QuantMatrix &w, const QuantInput &in, int t0, int r, float *y, std::size_t ldy)
{
    const int groups = groupCount(w);
    const std::byte *codes = w.codes + static_cast<std::size_t>(r) * rowBytes(w);
    const std::size_t groupBase = static_cast<std::size_t>(r) * groups;
    const float *x[T];
    const float *sums[T];
    __m512 total[T];
    float biasTotal[T];
    #pragma GCC unroll 8
    for (int t = 0; t < T; ++t) {
        x[t] = in.x + (t0 + t) * in.ldx;
        sums[t] = in.groupSums + static_cast<std::size_t>(t0 + t) * groups;
        total[t] = _mm512_setzero_ps();
        biasTotal[t] = 0.0f;
    }
    for (int g = 0; g < groups; ++g) {
        __m512 lo[T];
        __m512 hi[T];
        #pragma GCC unroll 8
        for (int t = 0; t < T; ++t)
            lo[t] = hi[t] = _mm512_setzero_ps();
        for (int c = g * w.groupSize; c < (g + 1) * w.groupSize; c += kNibbleChunk) {
            const __m512 q0 = _mm512_cvtepi32_ps(load16Bytes(codes + c));
            const __m512 q1 = _mm512_cvtepi32_ps(load16Bytes(codes + c + 16));
            #pragma GCC unroll 8
            for (int t = 0; t < T; ++t) {
                lo[t] = _mm512_fmadd_ps(q0, _mm512_loadu_ps(x[t] + c), lo[t]);
                hi[t] = _mm512_fmadd_ps(q1, _mm512_loadu_ps(x[t] + c + 16), hi[t]);
            }
        }
        const __m512 scale = _mm512_set1_ps(scalarAt<S>(w.scales, groupBase + g));
        const float bias = scalarAt<S>(w.biases, groupBase + g);
        #pragma GCC unroll 8
        for (int t = 0; t < T; ++t) {
            total[t] = _mm512_fmadd_ps(scale, _mm512_add_ps(lo[t], hi[t]), total[t]);
            biasTotal[t] += bias * sums[t][g];
        }
    }
    #pragma GCC unroll 8
    for (int t = 0; t < T; ++t)
        y[(t0 + t) * ldy + r] = _mm512_reduce_add_ps(total[t]) + biasTotal[t];
}

template<int Bits, DType S, int T>
inline void quantRow(const QuantMatrix &w, const QuantInput &in, int t0, int r, float *y, std::size_t ldy)
{
    if constexpr (Bits == 4)
        quant4Row<S, T>(w, in, t0, r, y, ldy);
    else
        quant8Row<S, T>(w, in, t0, r, y, ldy);
}

// Input rows per pass over a weight row: 8 keeps 16 accumulators and the decoded weights in
// the 32 vector registers.
constexpr int kInputBlock = 8;

void quantMatmul(const QuantMatrix &w, const QuantInput &in, int rowBegin, int rowEnd, float *y, std::size_t ldy)
{
    withFloatType(w.scaleType, [&](auto scaleType) {
        constexpr DType S = decltype(scaleType)::value;
        if (w.bits == 4 && in.wordOrder) {
            for (int r = rowBegin; r < rowEnd; ++r)
                quant4Decode<S>(w, in, r, y);
            return;
        }
        forInputBlocks<kInputBlock>(in.tokens, rowBegin, rowEnd, [&](auto block, int t0, int r) {
            if (w.bits == 4)
                quantRow<4, S, decltype(block)::value>(w, in, t0, r, y, ldy);
            else
                quantRow<8, S, decltype(block)::value>(w, in, t0, r, y, ldy);
        });
    });
}

template<DType D, int T>
void denseRow(const DenseMatrix &w, const float *x, std::size_t ldx, int t0, int r, float *y, std::size_t ldy)
{
    constexpr std::size_t size = D == DType::F32 ? 4 : 2;
    const std::byte *row = w.data + static_cast<std::size_t>(r) * w.cols * size;
    __m512 acc[T];
    #pragma GCC unroll 8
    for (int t = 0; t < T; ++t)
        acc[t] = _mm512_setzero_ps();
    int c = 0;
    for (; c + 16 <= w.cols; c += 16) {
        const __m512 wv = load16<D>(row + c * size);
        #pragma GCC unroll 8
        for (int t = 0; t < T; ++t)
            acc[t] = _mm512_fmadd_ps(wv, _mm512_loadu_ps(x + (t0 + t) * ldx + c), acc[t]);
    }
    #pragma GCC unroll 8
    for (int t = 0; t < T; ++t) {
        float sum = _mm512_reduce_add_ps(acc[t]);
        for (int k = c; k < w.cols; ++k)
            sum += scalarAt<D>(row, k) * x[(t0 + t) * ldx + k];
        y[(t0 + t) * ldy + r] = sum;
    }
}

void denseMatmul(const DenseMatrix &w, const float *x, int tokens, std::size_t ldx, int rowBegin, int rowEnd,
                 float *y, std::size_t ldy)
{
    withFloatType(w.type, [&](auto type) {
        forInputBlocks<4>(tokens, rowBegin, rowEnd, [&](auto block, int t0, int r) {
            denseRow<decltype(type)::value, decltype(block)::value>(w, x, ldx, t0, r, y, ldy);
        });
    });
}

float dot(const float *a, const float *b, std::size_t n)
{
    __m512 acc0 = _mm512_setzero_ps();
    __m512 acc1 = _mm512_setzero_ps();
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        acc0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), acc0);
        acc1 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i + 16), _mm512_loadu_ps(b + i + 16), acc1);
    }
    if (i + 16 <= n) {
        acc0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), acc0);
        i += 16;
    }
    if (i < n) {
        const __mmask16 mask = static_cast<__mmask16>((1u << (n - i)) - 1);
        acc1 = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(mask, a + i), _mm512_maskz_loadu_ps(mask, b + i), acc1);
    }
    return _mm512_reduce_add_ps(_mm512_add_ps(acc0, acc1));
}

void axpy(float a, const float *x, float *y, std::size_t n)
{
    const __m512 av = _mm512_set1_ps(a);
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16)
        _mm512_storeu_ps(y + i, _mm512_fmadd_ps(av, _mm512_loadu_ps(x + i), _mm512_loadu_ps(y + i)));
    if (i < n) {
        const __mmask16 mask = static_cast<__mmask16>((1u << (n - i)) - 1);
        const __m512 r = _mm512_fmadd_ps(av, _mm512_maskz_loadu_ps(mask, x + i), _mm512_maskz_loadu_ps(mask, y + i));
        _mm512_mask_storeu_ps(y + i, mask, r);
    }
}

} // namespace

void fillAvx512Kernels(KernelTable &table)
{
    table.name = "avx512";
    table.quantMatmul = quantMatmul;
    table.denseMatmul = denseMatmul;
    table.dot = dot;
    table.axpy = axpy;
}

} // namespace qm::engine
