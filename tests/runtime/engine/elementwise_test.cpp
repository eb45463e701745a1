// The per-token operations against their double-precision definitions.
#include "runtime/engine/kernels/elementwise.h"
#include "runtime/engine/kernels/kernel_table.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace qm::engine {
namespace {

// Gate values over the whole float range: the exponential's argument is clamped (|x| past 88),
// activations underflow, cubes overflow; an odd count leaves a tail past the vectors.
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
    void (*KernelTable::*apply)(float *gate, const float *up, std::size_t n);
    double (*definition)(double x);
    double relativeTolerance;
};

// SiLU and GELU (tanh form) of every kernel table run on a polynomial exponential in whole
// vectors and on std::exp for the rest: both must match their definitions times up. GELU's
// exponent is about 2u, so a float rounding of u moves it by up to about 1e-5 relatively where
// it is small.
TEST(Elementwise, GatedActivationsMatchTheirDefinitions)
{
    const GatedCase cases[] = {
        {"silu", &KernelTable::siluMultiply, [](double x) { return x / (1.0 + std::exp(-x)); }, 1e-6},
        {"gelu tanh", &KernelTable::geluTanhMultiply,
         // 0.5 x (1 + tanh(u)) as x / (1 + exp(-2u)): 1 + tanh(u) cancels to 0 in double below u = -19.
         [](double x) { return x / (1.0 + std::exp(-2.0 * 0.7978845608028654 * (x + 0.044715 * x * x * x))); }, 1e-5},
    };
    const std::vector<float> gate = gateValues();
    std::vector<float> up(gate.size());
    for (std::size_t i = 0; i < up.size(); ++i)
        up[i] = i % 3 == 0 ? -1.5f : 0.75f;
    for (const KernelTable *table : availableKernelTables()) {
        for (const GatedCase &c : cases) {
            // Every length up to two vectors and a tail, then the whole range.
            for (const std::size_t n : {std::size_t{1}, std::size_t{7}, std::size_t{9}, std::size_t{17}, gate.size()}) {
                std::vector<float> out(gate.begin(), gate.begin() + n);
                (table->*c.apply)(out.data(), up.data(), n);
                for (std::size_t i = 0; i < n; ++i) {
                    const double expected = c.definition(gate[i]) * up[i];
                    EXPECT_NEAR(out[i], expected, c.relativeTolerance * std::abs(expected) + 1e-30)
                        << table->name << " " << c.name << " of x = " << gate[i] << ", n " << n;
                }
            }
        }
    }
    // The plain functions go through this machine's table.
    std::vector<float> viaTable = gate;
    std::vector<float> plain = gate;
    kernels().siluMultiply(viaTable.data(), up.data(), gate.size());
    siluMultiply(plain.data(), up.data(), gate.size());
    EXPECT_EQ(plain, viaTable);
}

} // namespace
} // namespace qm::engine
