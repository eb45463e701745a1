// The per-token operations against their double-precision definitions.
#include "runtime/engine/kernels/elementwise.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace qm::engine {
namespace {

// Gate values over the whole float range: the exponential's argument is clamped (|x| past 88),
// activations underflow, cubes overflow; an odd count leaves a tail past the blocks of four.
std::vector<float> gateValues()
{
    std::vector<float> gate;
    for (float x = -120.0f; x <= 120.0f; x += 0.37f)
        gate.push_back(x);
    for (const float x : {0.0f, -0.0f, 1e-30f, -1e-30f, 87.5f, -87.5f, 88.5f, -88.5f, 1e30f, -1e30f})
        gate.push_back(x);
    gate.push_back(3.0f);
    return gate;
}

struct GatedCase
{
    const char *name;
    void (*apply)(float *gate, const float *up, std::size_t n);
    double (*definition)(double x);
    double relativeTolerance;
};

// SiLU and GELU (tanh form) run on a polynomial exponential in blocks of four values and on
// std::exp for the rest: both must match their definitions times up. GELU's exponent is about
// 2u, so a float rounding of u moves it by up to about 1e-5 relatively where it is small.
TEST(Elementwise, GatedActivationsMatchTheirDefinitions)
{
    const GatedCase cases[] = {
        {"silu", siluMultiply, [](double x) { return x / (1.0 + std::exp(-x)); }, 1e-6},
        {"gelu tanh", geluTanhMultiply,
         // 0.5 x (1 + tanh(u)) as x / (1 + exp(-2u)): 1 + tanh(u) cancels to 0 in double below u = -19.
         [](double x) { return x / (1.0 + std::exp(-2.0 * 0.7978845608028654 * (x + 0.044715 * x * x * x))); }, 1e-5},
    };
    const std::vector<float> gate = gateValues();
    std::vector<float> up(gate.size());
    for (std::size_t i = 0; i < up.size(); ++i)
        up[i] = i % 3 == 0 ? -1.5f : 0.75f;
    for (const GatedCase &c : cases) {
        std::vector<float> out = gate;
        c.apply(out.data(), up.data(), out.size());
        for (std::size_t i = 0; i < gate.size(); ++i) {
            const double expected = c.definition(gate[i]) * up[i];
            EXPECT_NEAR(out[i], expected, c.relativeTolerance * std::abs(expected) + 1e-30)
                << c.name << " of x = " << gate[i];
        }
    }
}

} // namespace
} // namespace qm::engine
