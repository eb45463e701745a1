// AVX2 kernels (with FMA and F16C): 8 floats per register.
#include "runtime/engine/kernels/kernel_table.h"

#include "runtime/engine/kernels/int8_products.h"
#include "runtime/engine/kernels/simd256.h"

namespace qm::engine {

namespace {

inline __m256i load8Bytes(const std::byte *p)
{
    return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p)));
}

// One weight row against T input rows, 32 columns per step. 4-bit codes: each 8-byte half of
// the chunk's 16 bytes gives 8 even columns (low nibbles) and 8 odd ones (high nibbles), which
// sit at the matching places of the nibble-ordered input. 8-bit codes: 4 x 8 bytes in order.
template<int Bits, DType S, int T>
void quantRow(const QuantMatrix &w, const QuantInput &in, int t0, int r, float *y, std::size_t ldy)
{
    const int groups = groupCount(w);
    const std::byte *codes = w.codes + static_cast<std::size_t>(r) * rowBytes(w);
    const std::size_t groupBase = static_cast<std::size_t>(r) * groups;
    const __m256i lowNibble = _mm256_set1_epi32(0x0f);
    const float *x[T];
    const float *sums[T];
    __m256 total[T];
    float biasTotal[T];
    #pragma GCC unroll 4
    for (int t = 0; t < T; ++t) {
        x[t] = Bits == 4 ? in.nibbleOrder + static_cast<std::size_t>(t0 + t) * in.cols : in.x + (t0 + t) * in.ldx;
        sums[t] = in.groupSums + static_cast<std::size_t>(t0 + t) * groups;
        total[t] = _mm256_setzero_ps();
        biasTotal[t] = 0.0f;
    }
    for (int g = 0; g < groups; ++g) {
        __m256 lo[T];
        __m256 hi[T];
        #pragma GCC unroll 4
        for (int t = 0; t < T; ++t)
            lo[t] = hi[t] = _mm256_setzero_ps();
        for (int c = g * w.groupSize; c < (g + 1) * w.groupSize; c += kNibbleChunk) {
            for (int half = 0; half < 2; ++half) {
                __m256 q0;
                __m256 q1;
                int at0;
                int at1;
                if constexpr (Bits == 4) {
                    const __m256i b = load8Bytes(codes + c / 2 + 8 * half);
                    q0 = _mm256_cvtepi32_ps(_mm256_and_si256(b, lowNibble));
                    q1 = _mm256_cvtepi32_ps(_mm256_srli_epi32(b, 4));
                    at0 = c + 8 * half;
                    at1 = c + 16 + 8 * half;
                } else {
                    q0 = _mm256_cvtepi32_ps(load8Bytes(codes + c + 16 * half));
                    q1 = _mm256_cvtepi32_ps(load8Bytes(codes + c + 16 * half + 8));
                    at0 = c + 16 * half;
                    at1 = at0 + 8;
                }
                #pragma GCC unroll 4
                for (int t = 0; t < T; ++t) {
                    lo[t] = _mm256_fmadd_ps(q0, _mm256_loadu_ps(x[t] + at0), lo[t]);
                    hi[t] = _mm256_fmadd_ps(q1, _mm256_loadu_ps(x[t] + at1), hi[t]);
                }
            }
        }
        const __m256 scale = _mm256_set1_ps(scalarAt<S>(w.scales, groupBase + g));
        const float bias = scalarAt<S>(w.biases, groupBase + g);
        #pragma GCC unroll 4
        for (int t = 0; t < T; ++t) {
            total[t] = _mm256_fmadd_ps(scale, _mm256_add_ps(lo[t], hi[t]), total[t]);
            biasTotal[t] += bias * sums[t][g];
        }
    }
    #pragma GCC unroll 4
    for (int t = 0; t < T; ++t)
        y[(t0 + t) * ldy + r] = reduceAdd(total[t]) + biasTotal[t];
}

// Input rows per pass over a weight row (8 accumulators of the 16 vector registers).
constexpr int kInputBlock = 4;

void quantMatmul(const QuantMatrix &w, const QuantInput &in, int rowBegin, int rowEnd, float *y, std::size_t ldy)
{
    withFloatType(w.scaleType, [&](auto scaleType) {
        constexpr DType S = decltype(scaleType)::value;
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
    __m256 acc[T];
    #pragma GCC unroll 4
    for (int t = 0; t < T; ++t)
        acc[t] = _mm256_setzero_ps();
    int c = 0;
    for (; c + 8 <= w.cols; c += 8) {
        const __m256 wv = load8<D>(row + c * size);
        #pragma GCC unroll 4
        for (int t = 0; t < T; ++t)
            acc[t] = _mm256_fmadd_ps(wv, _mm256_loadu_ps(x + (t0 + t) * ldx + c), acc[t]);
    }
    #pragma GCC unroll 4
    for (int t = 0; t < T; ++t) {
        float sum = reduceAdd(acc[t]);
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
    __m256 acc0 = _mm256_setzero_ps();
    __m256 acc1 = _mm256_setzero_ps();
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc0);
        acc1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), acc1);
    }
    float sum = reduceAdd(_mm256_add_ps(acc0, acc1));
    for (; i < n; ++i)
        sum += a[i] * b[i];
    return sum;
}

void axpy(float a, const float *x, float *y, std::size_t n)
{
    const __m256 av = _mm256_set1_ps(a);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(y + i, _mm256_fmadd_ps(av, _mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i)));
    for (; i < n; ++i)
        y[i] += a * x[i];
}

// Int8 products through vpmaddubsw (unsigned x signed bytes, pairs summed to 16 bits) and
// vpmaddwd (pairs of those to 32 bits). 8-bit codes are taken as code - 128 so that the unsigned
// side is |code - 128| <= 128 and a pair stays below the 16-bit limit.
struct Avx2Dot
{
    static constexpr int kTokenBlock = 8;
    static constexpr bool kSignedCodes8 = true;
    static constexpr bool kGroupBlocks = true;
    static constexpr bool kNibbleWords = true;

    // At most 2 x 2 x 15 x 127 per 16-bit lane.
    static __m256i nibblePairs(__m256i lo, __m256i a, __m256i hi, __m256i b)
    {
        return _mm256_add_epi16(_mm256_maddubs_epi16(lo, a), _mm256_maddubs_epi16(hi, b));
    }

    static __m256i dotNibbles(__m256i lo, __m256i a, __m256i hi, __m256i b)
    {
        return _mm256_madd_epi16(nibblePairs(lo, a, hi, b), _mm256_set1_epi16(1));
    }

    static __m256i dotCodes8(__m256i codes, __m256i a)
    {
        const __m256i w = _mm256_xor_si256(codes, _mm256_set1_epi8(static_cast<char>(0x80)));
        return _mm256_madd_epi16(_mm256_maddubs_epi16(_mm256_abs_epi8(w), _mm256_sign_epi8(a, w)),
                                 _mm256_set1_epi16(1));
    }

    static constexpr bool kGemmWide = false;

    // 16-bit sums of 4-bit codes: 8 steps add at most 8 x 2 x 15 x 127 per lane.
    static __m256i gemmStep(__m256i acc, __m256i codes, __m256i inputs)
    {
        return _mm256_add_epi16(acc, _mm256_maddubs_epi16(codes, inputs));
    }

    static __m256i gemmWiden(__m256i acc) { return _mm256_madd_epi16(acc, _mm256_set1_epi16(1)); }
};

} // namespace

void fillAvx2Kernels(KernelTable &table)
{
    table.name = "avx2";
    table.quantMatmul = quantMatmul;
    table.quantizeInt8 = int8::quantize;
    table.quantMatmulInt8 = int8::product<Avx2Dot>;
    table.int8GemmRowBlock = int8::kGemmBlockRows<Avx2Dot>;
    table.denseMatmul = denseMatmul;
    table.dot = dot;
    table.axpy = axpy;
}

} // namespace qm::engine
