#pragma once

#include "runtime/engine/kernels/kernel_types.h"

#include <cstddef>
#include <vector>

namespace qm::engine {

// The compute kernels of one instruction set. Products write y[t * ldy + r] for every input row
// t and every weight row r in [rowBegin, rowEnd), so threads can split the rows between them.
struct KernelTable
{
    const char *name = "generic";

    // y = x * W^T for a quantized W; input prepared by prepareQuantInput().
    void (*quantMatmul)(const QuantMatrix &w, const QuantInput &in, int rowBegin, int rowEnd, float *y,
                        std::size_t ldy) = nullptr;
    // The int8 form of one input row, per group of groupSize columns: scale d = max|x| / 127 (0 for
    // an all-zero group), codes q = x * (127 / max|x|) rounded to the nearest (ties to even), and
    // sums = d * sum(q).
    void (*quantizeInt8)(const float *x, int cols, int groupSize, std::int8_t *q, float *scales,
                         float *sums) = nullptr;
    // y = x * W^T for a quantized W and an int8 input (QuantInputBuffer::prepareInt8()).
    void (*quantMatmulInt8)(const QuantMatrix &w, const QuantInput &in, int rowBegin, int rowEnd, float *y,
                            std::size_t ldy) = nullptr;
    // Weight rows per unpacked tile of that product's prompt-step GEMM (from kInt8GemmMinTokens
    // input rows): row ranges in multiples of it waste no lanes.
    int int8GemmRowBlock = kInt8GemmRowBlock;
    // y = x * W^T for an unquantized W; x has `tokens` rows of w.cols floats, ldx apart.
    void (*denseMatmul)(const DenseMatrix &w, const float *x, int tokens, std::size_t ldx, int rowBegin,
                        int rowEnd, float *y, std::size_t ldy) = nullptr;
    // The same product blocked for many input rows: weights converted to float once per block and
    // reused by every input row. Slower than denseMatmul for a few rows; denseProduct() chooses.
    void (*denseMatmulBlocked)(const DenseMatrix &w, const float *x, int tokens, std::size_t ldx, int rowBegin,
                               int rowEnd, float *y, std::size_t ldy) = nullptr;
    // Sum of a[i] * b[i].
    float (*dot)(const float *a, const float *b, std::size_t n) = nullptr;
    // y[i] += a * x[i].
    void (*axpy)(float a, const float *x, float *y, std::size_t n) = nullptr;
    // Attention over a tile of query rows and a run of cached rows (row pointers, d floats each):
    // scores[i * n + j] = q_i . k_j for the m query rows of q (d floats each, one after another).
    void (*scoreRows)(const float *q, int m, const float *const *keys, int n, int d, float *scores) = nullptr;
    // out_i += sum over j of weights[i * n + j] * v_j, for the m rows of out (d floats each).
    void (*accumulateRows)(const float *weights, int m, const float *const *values, int n, int d,
                           float *out) = nullptr;
    // x[i] = exp(x[i] - shift) for n values not above shift; returns their sum.
    float (*expShifted)(float *x, int n, float shift) = nullptr;
    // A prompt step's attention tile, its query rows as columns: `rows` (a multiple of 8) query rows
    // stored [c * rows + i] (so each of the d steps is one run of rows), scores and weights
    // [j * rows + i] for n cached rows, the output [c * rows + i].
    // scores[j * rows + i] = keys[j] . q_i.
    void (*tileScores)(const float *qT, int rows, const float *const *keys, int n, int d, float *scores) = nullptr;
    // The online softmax of each row i over scores[j * rows + i], j < n: the new running max
    // (max[i] and these scores), factor[i] = exp(old max - new max) (0 while no score was
    // finite), sum[i] = sum[i] * factor[i] + the new weights, which replace the scores:
    // exp(score - new max), 0 for a score of -infinity.
    void (*tileSoftmax)(float *scores, int rows, int n, float *max, float *sum, float *factor) = nullptr;
    // outT[c * rows + i] = outT[c * rows + i] * factor[i] + sum over j of weights[j * rows + i] * v_j[c].
    void (*tileAccumulate)(const float *weights, int rows, const float *const *values, int n, int d,
                           const float *factor, float *outT) = nullptr;
    // gate[i] = silu(gate[i]) * up[i] and gate[i] = gelu(gate[i]) * up[i] (tanh form) over n values.
    void (*siluMultiply)(float *gate, const float *up, std::size_t n) = nullptr;
    void (*geluTanhMultiply)(float *gate, const float *up, std::size_t n) = nullptr;
};

// Input rows from which denseProduct() takes the blocked product.
inline constexpr int kBlockedDenseMinTokens = 64;

// y = x * W^T for an unquantized W through the table's faster entry for this many input rows.
void denseProduct(const KernelTable &kernels, const DenseMatrix &w, const float *x, int tokens, std::size_t ldx,
                  int rowBegin, int rowEnd, float *y, std::size_t ldy);

// The table for this machine: the widest instruction set the CPU and OS support, chosen once.
const KernelTable &kernels();

// Every table this machine can run, the generic one first. Tests walk it.
std::vector<const KernelTable *> availableKernelTables();

// Fillers, one per instruction-set file; each overrides the entries it implements.
void fillGenericKernels(KernelTable &table);
void fillAvx2Kernels(KernelTable &table);
void fillAvx512Kernels(KernelTable &table);
// The blocked dense product, over the table of the same instruction set.
void fillGenericDenseGemm(KernelTable &table);
void fillAvx2DenseGemm(KernelTable &table);
// Int8 products with 8-bit dot-product instructions; over a table that has AVX2 (or AVX-512).
void fillAvxVnniKernels(KernelTable &table);
void fillAvx512VnniKernels(KernelTable &table);
// The attention tile entries (scoreRows, accumulateRows, expShifted, tileScores, tileSoftmax,
// tileAccumulate).
void fillGenericAttentionKernels(KernelTable &table);
void fillAvx2AttentionKernels(KernelTable &table);
// The gated activations (siluMultiply, geluTanhMultiply).
void fillGenericElementwiseKernels(KernelTable &table);
void fillAvx2ElementwiseKernels(KernelTable &table);

} // namespace qm::engine
