#include "runtime/engine/kernels/elementwise.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace qm::engine {

namespace {

// Four floats in the compiler's portable vector type (an SSE register on baseline x86-64).
using Floats = float __attribute__((vector_size(16)));
using Ints = std::int32_t __attribute__((vector_size(16)));

// exp(x): 2^k times a degree-6 polynomial of the rest (relative error about 1e-7); below -87 about
// 1e-38 instead of the exact tiny value, above 88 infinity. std::exp is a call per value, which
// made SiLU a few percent of a prompt step.
Floats expVector(Floats x)
{
    const auto overflows = x > 88.0f;
    x = x < -87.0f ? Floats{} - 87.0f : x;
    x = overflows ? Floats{} + 88.0f : x;
    // Rounds to the nearest integer: adding 1.5 x 2^23 leaves no fraction bits.
    constexpr float kRound = 12582912.0f;
    const Floats k = (x * 1.44269504088896341f + kRound) - kRound;
    Floats r = x - k * 0.693359375f;
    r = r + k * 2.12194440e-4f;
    Floats p = r * 1.9875691500e-4f + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    p = p * r * r + r + 1.0f;
    const Ints power = (__builtin_convertvector(k, Ints) + 127) << 23;
    Floats scale;
    __builtin_memcpy(&scale, &power, sizeof scale);
    return overflows ? Floats{} + __builtin_inff() : p * scale;
}

// gate[i] = activation(gate[i]) * up[i]: blocks of four on the vector form, the rest on the scalar.
template<class VectorActivation, class ScalarActivation>
void gatedMultiply4(float *gate, const float *up, std::size_t n, VectorActivation vector, ScalarActivation scalar)
{
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        Floats g;
        Floats u;
        __builtin_memcpy(&g, gate + i, sizeof g);
        __builtin_memcpy(&u, up + i, sizeof u);
        g = vector(g) * u;
        __builtin_memcpy(gate + i, &g, sizeof g);
    }
    for (; i < n; ++i)
        gate[i] = scalar(gate[i]) * up[i];
}

// 0.5 x (1 + tanh(u)) = x / (1 + exp(-2u)), so the vector exponential serves GELU too.
constexpr float kMinusTwoSqrt2OverPi = -2.0f * 0.7978845608028654f;

} // namespace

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
    gatedMultiply4(
        gate, up, n, [](Floats g) { return g / (1.0f + expVector(-g)); },
        [](float x) { return x / (1.0f + std::exp(-x)); });
}

void geluTanhMultiply(float *gate, const float *up, std::size_t n)
{
    gatedMultiply4(
        gate, up, n, [](Floats g) { return g / (1.0f + expVector(kMinusTwoSqrt2OverPi * (g + 0.044715f * g * g * g))); },
        [](float x) { return x / (1.0f + std::exp(kMinusTwoSqrt2OverPi * (x + 0.044715f * x * x * x))); });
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
