#pragma once

// The gated activations on the compiler's portable vector types, included by elementwise.cpp
// (4 floats, baseline x86-64) and avx2/elementwise_avx2.cpp (8 floats, AVX2 and FMA). Internal
// linkage, like simd_common.h: each file compiles its own copy for its instruction set.

#include "runtime/engine/kernels/kernel_table.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace qm::engine {
namespace {

// exp(x): 2^k times a degree-6 polynomial of the rest (relative error about 1e-7); below -87 about
// 1e-38 instead of the exact tiny value, above 88 infinity. Floats and Ints are vectors of the
// same lane count.
template<class Floats, class Ints>
inline Floats expVector(Floats x)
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

// 0.5 x (1 + tanh(u)) = x / (1 + exp(-2u)), so the exponential serves GELU too.
constexpr float kMinusTwoSqrt2OverPi = -2.0f * 0.7978845608028654f;

struct Silu
{
    template<class Floats, class Ints>
    static Floats vector(Floats g)
    {
        return g / (1.0f + expVector<Floats, Ints>(-g));
    }
    static float scalar(float x) { return x / (1.0f + std::exp(-x)); }
};

struct GeluTanh
{
    template<class Floats, class Ints>
    static Floats vector(Floats g)
    {
        return g / (1.0f + expVector<Floats, Ints>(kMinusTwoSqrt2OverPi * (g + 0.044715f * g * g * g)));
    }
    static float scalar(float x) { return x / (1.0f + std::exp(kMinusTwoSqrt2OverPi * (x + 0.044715f * x * x * x))); }
};

// gate[i] = activation(gate[i]) * up[i]: whole vectors on the vector form, the rest on the scalar.
template<class Activation, class Floats, class Ints>
inline void gatedMultiply(float *gate, const float *up, std::size_t n)
{
    constexpr std::size_t lanes = sizeof(Floats) / sizeof(float);
    std::size_t i = 0;
    for (; i + lanes <= n; i += lanes) {
        Floats g;
        Floats u;
        __builtin_memcpy(&g, gate + i, sizeof g);
        __builtin_memcpy(&u, up + i, sizeof u);
        g = Activation::template vector<Floats, Ints>(g) * u;
        __builtin_memcpy(gate + i, &g, sizeof g);
    }
    for (; i < n; ++i)
        gate[i] = Activation::scalar(gate[i]) * up[i];
}

// The table's gated activations on vectors of this width.
template<class Floats, class Ints>
inline void fillGatedActivations(KernelTable &table)
{
    table.siluMultiply = gatedMultiply<Silu, Floats, Ints>;
    table.geluTanhMultiply = gatedMultiply<GeluTanh, Floats, Ints>;
}

} // namespace
} // namespace qm::engine
