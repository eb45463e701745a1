// The attention tile entries with AVX2 and FMA: each loaded key or value row serves several
// query rows at once.
#include "runtime/engine/kernels/kernel_table.h"
#include "runtime/engine/kernels/simd256.h"

#include <cmath>
#include <type_traits>

namespace qm::engine {

namespace {

float dotFrom(const float *a, const float *b, int from, int d)
{
    float sum = 0.0f;
    for (int c = from; c < d; ++c)
        sum += a[c] * b[c];
    return sum;
}

float dotRow(const float *a, const float *b, int d)
{
    const int d8 = d & ~7;
    __m256 acc = _mm256_setzero_ps();
    for (int c = 0; c < d8; c += 8)
        acc = _mm256_fmadd_ps(_mm256_loadu_ps(a + c), _mm256_loadu_ps(b + c), acc);
    return reduceAdd(acc) + dotFrom(a, b, d8, d);
}

// The eight lane sums of a0..a7, in that order.
__m256 reduce8(__m256 a0, __m256 a1, __m256 a2, __m256 a3, __m256 a4, __m256 a5, __m256 a6, __m256 a7)
{
    const __m256 low = _mm256_hadd_ps(_mm256_hadd_ps(a0, a1), _mm256_hadd_ps(a2, a3));
    const __m256 high = _mm256_hadd_ps(_mm256_hadd_ps(a4, a5), _mm256_hadd_ps(a6, a7));
    return _mm256_add_ps(_mm256_permute2f128_ps(low, high, 0x20), _mm256_permute2f128_ps(low, high, 0x31));
}

// R (1 to 4, or 6) query rows against two key rows; each row's sums the same tree of lanes.
template<int R>
void scoreRowsByTwo(const float *q, int d, const float *k0, const float *k1, float *scores, int n)
{
    constexpr int kPadded = (R + 3) / 4 * 4;
    const int d8 = d & ~7;
    __m256 acc[kPadded][2];
    for (auto &row : acc)
        row[0] = row[1] = _mm256_setzero_ps();
    for (int c = 0; c < d8; c += 8) {
        const __m256 x0 = _mm256_loadu_ps(k0 + c);
        const __m256 x1 = _mm256_loadu_ps(k1 + c);
        #pragma GCC unroll 6
        for (int r = 0; r < R; ++r) {
            const __m256 row = _mm256_loadu_ps(q + r * d + c);
            acc[r][0] = _mm256_fmadd_ps(row, x0, acc[r][0]);
            acc[r][1] = _mm256_fmadd_ps(row, x1, acc[r][1]);
        }
    }
    alignas(32) float sums[2 * kPadded];
    #pragma GCC unroll 2
    for (int r = 0; r < kPadded; r += 4)
        _mm256_store_ps(sums + 2 * r, reduce8(acc[r][0], acc[r][1], acc[r + 1][0], acc[r + 1][1], acc[r + 2][0],
                                              acc[r + 2][1], acc[r + 3][0], acc[r + 3][1]));
    for (int r = 0; r < R; ++r) {
        scores[r * n] = sums[2 * r] + dotFrom(q + r * d, k0, d8, d);
        scores[r * n + 1] = sums[2 * r + 1] + dotFrom(q + r * d, k1, d8, d);
    }
}

// Query rows [i, i + R) against every key row.
template<int R>
void scoreBlock(const float *q, int i, const float *const *keys, int n, int d, float *scores)
{
    const float *rows = q + static_cast<std::size_t>(i) * d;
    float *out = scores + static_cast<std::size_t>(i) * n;
    int j = 0;
    for (; j + 2 <= n; j += 2)
        scoreRowsByTwo<R>(rows, d, keys[j], keys[j + 1], out + j, n);
    for (; j < n; ++j)
        for (int r = 0; r < R; ++r)
            out[r * n + j] = dotRow(rows + r * d, keys[j], d);
}

// Calls f(rows, i) for blocks [i, i + rows) of m rows: fours, then the one to three left over
// (a decoded token's group of query heads is often 6 or 7 rows) in one block, not row by row.
template<class F>
void forRowBlocks(int m, F &&f)
{
    int i = 0;
    for (; i + 4 <= m; i += 4)
        f(std::integral_constant<int, 4>{}, i);
    switch (m - i) {
    case 3: f(std::integral_constant<int, 3>{}, i); break;
    case 2: f(std::integral_constant<int, 2>{}, i); break;
    case 1: f(std::integral_constant<int, 1>{}, i); break;
    default: break;
    }
}

// forRowBlocks for a decoded token's query rows, except that six rows left over are one block:
// each cached row is then read once for a group of six (12 query heads on 2 key-value heads)
// rather than once for four rows and again for two.
template<class F>
void forQueryRowBlocks(int m, F &&f)
{
    const int fours = m >= 6 && m % 4 == 2 ? m - 6 : m;
    forRowBlocks(fours, f);
    if (fours < m)
        f(std::integral_constant<int, 6>{}, fours);
}

void scoreRows(const float *q, int m, const float *const *keys, int n, int d, float *scores)
{
    forQueryRowBlocks(m, [&](auto rows, int i) { scoreBlock<decltype(rows)::value>(q, i, keys, n, d, scores); });
}

// R (1 to 4, or 6) output rows, columns [c, c + 16).
template<int R>
void accumulateRowsBySixteen(const float *w, int n, const float *const *values, int c, float *out, int d)
{
    __m256 a[R], b[R];
    #pragma GCC unroll 6
    for (int r = 0; r < R; ++r) {
        a[r] = _mm256_loadu_ps(out + r * d + c);
        b[r] = _mm256_loadu_ps(out + r * d + c + 8);
    }
    for (int j = 0; j < n; ++j) {
        const __m256 va = _mm256_loadu_ps(values[j] + c);
        const __m256 vb = _mm256_loadu_ps(values[j] + c + 8);
        #pragma GCC unroll 6
        for (int r = 0; r < R; ++r) {
            const __m256 s = _mm256_broadcast_ss(w + r * n + j);
            a[r] = _mm256_fmadd_ps(s, va, a[r]);
            b[r] = _mm256_fmadd_ps(s, vb, b[r]);
        }
    }
    #pragma GCC unroll 6
    for (int r = 0; r < R; ++r) {
        _mm256_storeu_ps(out + r * d + c, a[r]);
        _mm256_storeu_ps(out + r * d + c + 8, b[r]);
    }
}

// One output row, columns [from, d).
void accumulateRow(const float *w, int n, const float *const *values, int from, float *out, int d)
{
    int c = from;
    for (; c + 8 <= d; c += 8) {
        __m256 a = _mm256_loadu_ps(out + c);
        for (int j = 0; j < n; ++j)
            a = _mm256_fmadd_ps(_mm256_broadcast_ss(w + j), _mm256_loadu_ps(values[j] + c), a);
        _mm256_storeu_ps(out + c, a);
    }
    for (; c < d; ++c) {
        float sum = out[c];
        for (int j = 0; j < n; ++j)
            sum += w[j] * values[j][c];
        out[c] = sum;
    }
}

// Output rows [i, i + R).
template<int R>
void accumulateBlock(const float *weights, int i, const float *const *values, int n, int d, float *out)
{
    const int d16 = d & ~15;
    const float *w = weights + static_cast<std::size_t>(i) * n;
    float *rows = out + static_cast<std::size_t>(i) * d;
    for (int c = 0; c < d16; c += 16)
        accumulateRowsBySixteen<R>(w, n, values, c, rows, d);
    if (d16 < d)
        for (int r = 0; r < R; ++r)
            accumulateRow(w + r * n, n, values, d16, rows + r * d, d);
}

void accumulateRows(const float *weights, int m, const float *const *values, int n, int d, float *out)
{
    forQueryRowBlocks(m, [&](auto rows, int i) { accumulateBlock<decltype(rows)::value>(weights, i, values, n, d, out); });
}

// exp(x) for x <= 0: 2^k times a degree-6 polynomial of the rest; below -87 it gives about
// 1e-38 instead of the exact tiny value, which no softmax sum notices.
__m256 expNonPositive(__m256 x)
{
    x = _mm256_max_ps(x, _mm256_set1_ps(-87.0f));
    const __m256 k = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504088896341f)),
                                     _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m256 r = _mm256_fnmadd_ps(k, _mm256_set1_ps(0.693359375f), x);
    r = _mm256_fnmadd_ps(k, _mm256_set1_ps(-2.12194440e-4f), r);
    __m256 p = _mm256_set1_ps(1.9875691500e-4f);
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.3981999507e-3f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(8.3334519073e-3f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(4.1665795894e-2f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.6666665459e-1f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(5.0000001201e-1f));
    p = _mm256_fmadd_ps(_mm256_mul_ps(p, r), r, _mm256_add_ps(r, _mm256_set1_ps(1.0f)));
    const __m256i power = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(k), _mm256_set1_epi32(127)), 23);
    return _mm256_mul_ps(p, _mm256_castsi256_ps(power));
}

float expShifted(float *x, int n, float shift)
{
    const __m256 s = _mm256_set1_ps(shift);
    __m256 sum = _mm256_setzero_ps();
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 e = expNonPositive(_mm256_sub_ps(_mm256_loadu_ps(x + i), s));
        _mm256_storeu_ps(x + i, e);
        sum = _mm256_add_ps(sum, e);
    }
    float total = reduceAdd(sum);
    for (; i < n; ++i) {
        x[i] = std::exp(x[i] - shift);
        total += x[i];
    }
    return total;
}


// exp(x) as expNonPositive, but 0 below -87 (and for -infinity): a masked score weighs nothing.
__m256 expOrZero(__m256 x)
{
    return _mm256_and_ps(expNonPositive(x), _mm256_cmp_ps(x, _mm256_set1_ps(-87.0f), _CMP_GE_OQ));
}

// The register tile of the prompt tiles: V vectors of 8 rows (consecutive in `packed`, whose
// step s is `rows` floats apart) by K outputs, summed over `steps`; scalar(k, s) is output k's
// factor at step s. Output k's rows are out[k * rows ...]; with `factor`, their old values
// times factor are added, else they are overwritten.
template<int K, int V, class Scalar>
void rowTile(Scalar scalar, int steps, const float *packed, int rows, const float *factor, float *out)
{
    __m256 acc[K][V];
    #pragma GCC unroll 4
    for (int k = 0; k < K; ++k) {
        #pragma GCC unroll 3
        for (int v = 0; v < V; ++v) {
            acc[k][v] = factor ? _mm256_mul_ps(_mm256_loadu_ps(out + static_cast<std::size_t>(k) * rows + 8 * v),
                                               _mm256_loadu_ps(factor + 8 * v))
                               : _mm256_setzero_ps();
        }
    }
    for (int s = 0; s < steps; ++s) {
        const float *p = packed + static_cast<std::size_t>(s) * rows;
        __m256 x[V];
        #pragma GCC unroll 3
        for (int v = 0; v < V; ++v)
            x[v] = _mm256_loadu_ps(p + 8 * v);
        #pragma GCC unroll 4
        for (int k = 0; k < K; ++k) {
            const __m256 b = _mm256_broadcast_ss(scalar(k, s));
            #pragma GCC unroll 3
            for (int v = 0; v < V; ++v)
                acc[k][v] = _mm256_fmadd_ps(b, x[v], acc[k][v]);
        }
    }
    #pragma GCC unroll 4
    for (int k = 0; k < K; ++k) {
        #pragma GCC unroll 3
        for (int v = 0; v < V; ++v)
            _mm256_storeu_ps(out + static_cast<std::size_t>(k) * rows + 8 * v, acc[k][v]);
    }
}

// Calls f(integral_constant<int, V>, i) over the rows in blocks of 24, then one of 16 or 8.
template<class F>
void forRowVectors(int rows, F &&f)
{
    int i = 0;
    for (; i + 24 <= rows; i += 24)
        f(std::integral_constant<int, 3>{}, i);
    if (rows - i == 16)
        f(std::integral_constant<int, 2>{}, i);
    else if (rows - i == 8)
        f(std::integral_constant<int, 1>{}, i);
}

void tileScores(const float *qT, int rows, const float *const *keys, int n, int d, float *scores)
{
    forRowVectors(rows, [&](auto vectors, int i) {
        forRowBlocks(n, [&](auto outputs, int j) {
            const float *const *k = keys + j;
            rowTile<decltype(outputs)::value, decltype(vectors)::value>([k](int key, int c) { return k[key] + c; }, d,
                                                                        qT + i, rows, nullptr,
                                                                        scores + static_cast<std::size_t>(j) * rows + i);
        });
    });
}

void tileAccumulate(const float *weights, int rows, const float *const *values, int n, int d, const float *factor,
                    float *outT)
{
    // Four columns of the values at a time (their cache lines stay in L1) against every row.
    forRowBlocks(d, [&](auto outputs, int c) {
        forRowVectors(rows, [&](auto vectors, int i) {
            rowTile<decltype(outputs)::value, decltype(vectors)::value>(
                [values, c](int column, int j) { return values[j] + c + column; }, n, weights + i, rows, factor + i,
                outT + static_cast<std::size_t>(c) * rows + i);
        });
    });
}

void tileSoftmax(float *scores, int rows, int n, float *max, float *sum, float *factor)
{
    const __m256 minusInfinity = _mm256_set1_ps(-INFINITY);
    for (int i = 0; i < rows; i += 8) {
        const __m256 oldMax = _mm256_loadu_ps(max + i);
        __m256 newMax = oldMax;
        for (int j = 0; j < n; ++j)
            newMax = _mm256_max_ps(newMax, _mm256_loadu_ps(scores + static_cast<std::size_t>(j) * rows + i));
        const __m256 shift = _mm256_andnot_ps(_mm256_cmp_ps(newMax, minusInfinity, _CMP_EQ_OQ), newMax);
        const __m256 scale = expOrZero(_mm256_sub_ps(oldMax, shift));
        __m256 total = _mm256_mul_ps(_mm256_loadu_ps(sum + i), scale);
        for (int j = 0; j < n; ++j) {
            float *x = scores + static_cast<std::size_t>(j) * rows + i;
            const __m256 e = expOrZero(_mm256_sub_ps(_mm256_loadu_ps(x), shift));
            _mm256_storeu_ps(x, e);
            total = _mm256_add_ps(total, e);
        }
        _mm256_storeu_ps(max + i, newMax);
        _mm256_storeu_ps(sum + i, total);
        _mm256_storeu_ps(factor + i, scale);
    }
}
} // namespace

void fillAvx2AttentionKernels(KernelTable &table)
{
    table.scoreRows = scoreRows;
    table.accumulateRows = accumulateRows;
    table.expShifted = expShifted;
    table.tileScores = tileScores;
    table.tileSoftmax = tileSoftmax;
    table.tileAccumulate = tileAccumulate;
}

} // namespace qm::engine
