// The per-token operations against their double-precision definitions.
#include "runtime/engine/kernels/elementwise.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace qm::engine {
namespace {

// SiLU runs on a polynomial exponential in blocks of four values and on std::exp for the rest:
// both must match silu(x) * up over the whole float range, where the exponential's argument is
// clamped (|x| past 88) and where silu's value underflows.
TEST(Elementwise, SiluMultiplyMatchesTheDefinition)
{
    std::vector<float> gate;
    for (float x = -120.0f; x <= 120.0f; x += 0.37f)
        gate.push_back(x);
    for (const float x : {0.0f, -0.0f, 1e-30f, -1e-30f, 87.5f, -87.5f, 88.5f, -88.5f, 1e30f, -1e30f})
        gate.push_back(x);
    gate.push_back(3.0f); // an odd count leaves a tail
    std::vector<float> up(gate.size());
    for (std::size_t i = 0; i < up.size(); ++i)
        up[i] = i % 3 == 0 ? -1.5f : 0.75f;
    std::vector<float> out = gate;
    siluMultiply(out.data(), up.data(), out.size());
    for (std::size_t i = 0; i < gate.size(); ++i) {
        const double x = gate[i];
        const double expected = x / (1.0 + std::exp(-x)) * up[i];
        EXPECT_NEAR(out[i], expected, 1e-6 * std::abs(expected) + 1e-30) << "x = " << x;
    }
}

} // namespace
} // namespace qm::engine
