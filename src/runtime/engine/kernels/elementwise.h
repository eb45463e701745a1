#pragma once

#include <cstddef>

namespace qm::engine {

// Small per-token operations; portable code, but for the gated activations, which run through
// the kernel table of this machine (their vector forms: kernels/elementwise_vector.h).

// out = x / sqrt(mean(x^2) + eps) * weight, over n values (out may be x). The squares are
// summed in double, block by block (kNormBlock values each, then the blocks' sums in order), so
// that threads summing a row's blocks apart get the same value (rmsNormScale, scaleRow).
void rmsNorm(const float *x, const float *weight, float eps, float *out, std::size_t n);

inline constexpr std::size_t kNormBlock = 256;
// Sum of the squares of x[0, n), n <= kNormBlock: one block of rmsNorm's sum.
double sumOfSquares(const float *x, std::size_t n);
// 1 / sqrt(sum / n + eps) for the sum of a row's n squares.
float rmsNormScale(double sumOfSquares, std::size_t n, float eps);
// out = x * scale * weight over n values.
void scaleRow(const float *x, float scale, const float *weight, float *out, std::size_t n);

// gate[i] = silu(gate[i]) * up[i].
void siluMultiply(float *gate, const float *up, std::size_t n);

// gate[i] = gelu(gate[i]) * up[i], gelu in its tanh approximation.
void geluTanhMultiply(float *gate, const float *up, std::size_t n);

// The unnormalised half of a softmax: replaces each of n > 0 values by exp(x - max), stores the
// max, and returns the sum of the new values.
float expAboveMax(float *x, std::size_t n, float &max);

// Rotates the two halves of one head of headDim values by the given angles' cos and sin
// (headDim / 2 each): (a, b) -> (a cos - b sin, b cos + a sin).
void applyRope(float *head, const float *cos, const float *sin, std::size_t headDim);

} // namespace qm::engine
