#include "runtime/engine/kernels/elementwise.h"

#include "runtime/engine/kernels/elementwise_vector.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace qm::engine {


double sumOfSquares(const float *x, std::size_t n)
{
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i)
        sum += static_cast<double>(x[i]) * x[i];
    return sum;
}

float rmsNormScale(double sumOfSquares, std::size_t n, float eps)
{
    return static_cast<float>(1.0 / std::sqrt(sumOfSquares / static_cast<double>(n) + eps));
}

void scaleRow(const float *x, float scale, const float *weight, float *out, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i)
        out[i] = x[i] * scale * weight[i];
}

void rmsNorm(const float *x, const float *weight, float eps, float *out, std::size_t n)
{
    double sum = 0.0;
    for (std::size_t block = 0; block < n; block += kNormBlock)
        sum += sumOfSquares(x + block, std::min(kNormBlock, n - block));
    scaleRow(x, rmsNormScale(sum, n, eps), weight, out, n);
}

void siluMultiply(float *gate, const float *up, std::size_t n)
{
    kernels().siluMultiply(gate, up, n);
}

void geluTanhMultiply(float *gate, const float *up, std::size_t n)
{
    kernels().geluTanhMultiply(gate, up, n);
}

void fillGenericElementwiseKernels(KernelTable &table)
{
    // Four floats: an SSE register on baseline x86-64.
    using Floats4 = float __attribute__((vector_size(16)));
    using Ints4 = std::int32_t __attribute__((vector_size(16)));
    fillGatedActivations<Floats4, Ints4>(table);
}

float expAboveMax(float *x, std::size_t n, float &max)
{
    max = *std::max_element(x, x + n);
    float sum = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        x[i] = std::exp(x[i] - max);
        sum += x[i];
    }
    return sum;
}

void applyRope(float *head, const float *cos, const float *sin, std::size_t headDim)
{
    const std::size_t half = headDim / 2;
    for (std::size_t i = 0; i < half; ++i) {
        const float a = head[i];
        const float b = head[i + half];
        head[i] = a * cos[i] - b * sin[i];
        head[i + half] = b * cos[i] + a * sin[i];
    }
}

} // namespace qm::engine
