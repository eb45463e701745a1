// Every kernel variant this CPU runs against the generic kernels, on odd sizes.
#include "runtime/engine/kernels/kernel_table.h"
#include "runtime/engine/kernels/quant_input.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace qm::engine {
namespace {

// Relative to the magnitude of the products: SIMD variants only sum in another order.
constexpr float kProductTolerance = 1e-5f;

struct Buffers
{
    std::vector<std::byte> codes;
    std::vector<std::byte> scales;
    std::vector<std::byte> biases;
};

void storeFloat(std::byte *out, DType type, std::size_t i, float value)
{
    if (type == DType::F32) {
        std::memcpy(out + 4 * i, &value, 4);
        return;
    }
    const std::uint16_t h = type == DType::BF16 ? floatToBf16(value) : floatToF16(value);
    std::memcpy(out + 2 * i, &h, 2);
}

std::vector<float> randomFloats(std::mt19937 &random, std::size_t n)
{
    std::normal_distribution<float> normal;
    std::vector<float> values(n);
    for (auto &v : values)
        v = normal(random);
    return values;
}

QuantMatrix randomQuantMatrix(std::mt19937 &random, Buffers &b, int rows, int cols, int bits, int group, DType type)
{
    b.codes.resize(static_cast<std::size_t>(rows) * cols * bits / 8);
    for (auto &c : b.codes)
        c = static_cast<std::byte>(random() & 0xff);
    const std::size_t groups = static_cast<std::size_t>(rows) * cols / group;
    b.scales.resize(groups * dtypeSize(type));
    b.biases.resize(groups * dtypeSize(type));
    std::uniform_real_distribution<float> scale(0.001f, 0.05f);
    std::uniform_real_distribution<float> bias(-0.4f, 0.1f);
    for (std::size_t g = 0; g < groups; ++g) {
        storeFloat(b.scales.data(), type, g, scale(random));
        storeFloat(b.biases.data(), type, g, bias(random));
    }
    return QuantMatrix{rows, cols, bits, group, b.codes.data(), b.scales.data(), b.biases.data(), type};
}

float maxRelativeDifference(const std::vector<float> &a, const std::vector<float> &b)
{
    float scale = 1e-3f;
    for (const float v : b)
        scale = std::max(scale, std::fabs(v));
    float worst = 0.0f;
    for (std::size_t i = 0; i < a.size(); ++i)
        worst = std::max(worst, std::fabs(a[i] - b[i]) / scale);
    return worst;
}

class KernelVariantTest : public ::testing::TestWithParam<const KernelTable *>
{
protected:
    const KernelTable &generic = *availableKernelTables().front();
    std::mt19937 random{42};
};

TEST_P(KernelVariantTest, QuantizedProductsMatchGeneric)
{
    const KernelTable &variant = *GetParam();
    for (const int bits : {4, 8}) {
        for (const int group : {32, 64, 128}) {
            for (const DType type : {DType::BF16, DType::F16, DType::F32}) {
                for (const int tokens : {1, 3, 4, 6, 8, 13}) {
                    SCOPED_TRACE(testing::Message() << bits << "-bit group " << group << " " << dtypeName(type)
                                                    << " tokens " << tokens);
                    const int rows = 13;
                    const int cols = group * 3;
                    Buffers buffers;
                    const QuantMatrix w = randomQuantMatrix(random, buffers, rows, cols, bits, group, type);
                    const std::size_t ldx = cols + 5;
                    const auto x = randomFloats(random, tokens * ldx);
                    QuantInputBuffer prepared;
                    const QuantInput in = prepared.prepare(x.data(), tokens, cols, ldx, group);
                    const std::size_t ldy = rows + 2;
                    std::vector<float> expected(tokens * ldy, 0.0f);
                    std::vector<float> actual(tokens * ldy, 0.0f);
                    generic.quantMatmul(w, in, 0, rows, expected.data(), ldy);
                    // Two row ranges, as threads split them.
                    variant.quantMatmul(w, in, 0, 5, actual.data(), ldy);
                    variant.quantMatmul(w, in, 5, rows, actual.data(), ldy);
                    EXPECT_LT(maxRelativeDifference(actual, expected), kProductTolerance);
                }
            }
        }
    }
}

TEST_P(KernelVariantTest, DenseProductsMatchGeneric)
{
    const KernelTable &variant = *GetParam();
    for (const DType type : {DType::F32, DType::F16, DType::BF16}) {
        for (const int cols : {1, 7, 16, 37, 133}) {
            for (const int tokens : {1, 2, 5}) {
                SCOPED_TRACE(testing::Message() << dtypeName(type) << " cols " << cols << " tokens " << tokens);
                const int rows = 9;
                std::vector<std::byte> data(static_cast<std::size_t>(rows) * cols * dtypeSize(type));
                const auto values = randomFloats(random, static_cast<std::size_t>(rows) * cols);
                for (std::size_t i = 0; i < values.size(); ++i)
                    storeFloat(data.data(), type, i, values[i]);
                const DenseMatrix w{rows, cols, type, data.data()};
                const auto x = randomFloats(random, static_cast<std::size_t>(tokens) * cols);
                std::vector<float> expected(tokens * rows);
                std::vector<float> actual(tokens * rows);
                generic.denseMatmul(w, x.data(), tokens, cols, 0, rows, expected.data(), rows);
                variant.denseMatmul(w, x.data(), tokens, cols, 0, rows, actual.data(), rows);
                EXPECT_LT(maxRelativeDifference(actual, expected), kProductTolerance);
            }
        }
    }
}

TEST_P(KernelVariantTest, DotAndAxpyMatchGeneric)
{
    const KernelTable &variant = *GetParam();
    for (const std::size_t n : {0u, 1u, 15u, 16u, 17u, 33u, 131u}) {
        SCOPED_TRACE(n);
        const auto a = randomFloats(random, n);
        const auto b = randomFloats(random, n);
        EXPECT_NEAR(variant.dot(a.data(), b.data(), n), generic.dot(a.data(), b.data(), n), 1e-4f);
        auto expected = b;
        auto actual = b;
        generic.axpy(0.7f, a.data(), expected.data(), n);
        variant.axpy(0.7f, a.data(), actual.data(), n);
        EXPECT_LT(maxRelativeDifference(actual, expected), kProductTolerance);
    }
}

INSTANTIATE_TEST_SUITE_P(ThisCpu, KernelVariantTest, ::testing::ValuesIn(availableKernelTables()),
                         [](const auto &info) { return std::string(info.param->name); });

TEST(GenericKernels, QuantizedProductFollowsTheAffineFormula)
{
    // Column c of row r weighs scale * code + bias; codes packed little-endian in uint32.
    const std::uint32_t word4 = 0x76543210u; // codes 0..7 for columns 0..7
    std::vector<std::byte> codes(16);
    for (int w = 0; w < 4; ++w)
        std::memcpy(codes.data() + 4 * w, &word4, 4);
    const float scale = 0.5f;
    const float bias = -1.0f;
    std::vector<std::byte> scales(4);
    std::vector<std::byte> biases(4);
    std::memcpy(scales.data(), &scale, 4);
    std::memcpy(biases.data(), &bias, 4);
    const QuantMatrix w{1, 32, 4, 32, codes.data(), scales.data(), biases.data(), DType::F32};
    std::vector<float> x(32);
    for (int c = 0; c < 32; ++c)
        x[c] = static_cast<float>(c + 1);
    QuantInputBuffer prepared;
    const QuantInput in = prepared.prepare(x.data(), 1, 32, 32, 32);
    float expected = 0.0f;
    for (int c = 0; c < 32; ++c)
        expected += (scale * static_cast<float>(c % 8) + bias) * x[c];
    for (const KernelTable *table : availableKernelTables()) {
        float y = 0.0f;
        table->quantMatmul(w, in, 0, 1, &y, 1);
        EXPECT_FLOAT_EQ(y, expected) << table->name;
    }
}

TEST(HalfFloats, ConversionsRoundTrip)
{
    for (const float v : {0.0f, 1.0f, -2.5f, 65504.0f, 6.1035156e-05f, 5.9604645e-08f, 0.333251953125f}) {
        EXPECT_EQ(f16ToFloat(floatToF16(v)), v) << v;
        EXPECT_EQ(bf16ToFloat(floatToBf16(v)), bf16ToFloat(floatToBf16(bf16ToFloat(floatToBf16(v))))) << v;
    }
    EXPECT_EQ(bf16ToFloat(floatToBf16(1.0f + 1.0f / 256)), 1.0f); // ties to even
    EXPECT_TRUE(std::isinf(f16ToFloat(floatToF16(1e6f))));
}

} // namespace
} // namespace qm::engine
