// Every kernel variant this CPU runs against the generic kernels, on odd sizes.
#include "runtime/engine/kernels/cpu_features.h"
#include "runtime/engine/kernels/kernel_table.h"
#include "runtime/engine/kernels/quant_input.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <utility>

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
    // A random rows x (3 groups) matrix against `tokens` random input rows: the variant, run over
    // two row ranges as threads split them, against the generic kernel.
    void expectProductMatchesGeneric(ActivationPrecision precision, int bits, int group, DType type, int tokens,
                                     int rows, int split, int groups = 3)
    {
        const KernelTable &variant = *GetParam();
        SCOPED_TRACE(testing::Message() << bits << "-bit group " << group << " x " << groups << " "
                                        << dtypeName(type) << " tokens " << tokens);
        const int cols = group * groups;
        Buffers buffers;
        const QuantMatrix w = randomQuantMatrix(random, buffers, rows, cols, bits, group, type);
        const std::size_t ldx = cols + 5;
        const auto x = randomFloats(random, tokens * ldx);
        QuantInputBuffer prepared;
        const bool int8 = precision == ActivationPrecision::Int8;
        const QuantInput in = int8 ? prepared.prepareInt8(generic, x.data(), tokens, cols, ldx, group)
                                   : prepared.prepare(x.data(), tokens, cols, ldx, group);
        const auto product = [&](const KernelTable &k) { return int8 ? k.quantMatmulInt8 : k.quantMatmul; };
        const std::size_t ldy = rows + 2;
        std::vector<float> expected(tokens * ldy, 0.0f);
        std::vector<float> actual(tokens * ldy, 0.0f);
        product(generic)(w, in, 0, rows, expected.data(), ldy);
        product(variant)(w, in, 0, split, actual.data(), ldy);
        product(variant)(w, in, split, rows, actual.data(), ldy);
        EXPECT_LT(maxRelativeDifference(actual, expected), kProductTolerance);
    }

    const KernelTable &generic = *availableKernelTables().front();
    std::mt19937 random{42};
};

TEST_P(KernelVariantTest, QuantizedProductsMatchGeneric)
{
    for (const int bits : {4, 8}) {
        for (const int group : {32, 64, 128}) {
            for (const DType type : {DType::BF16, DType::F16, DType::F32}) {
                for (const int tokens : {1, 3, 4, 6, 8, 13})
                    expectProductMatchesGeneric(ActivationPrecision::Float32, bits, group, type, tokens, 13, 5);
            }
        }
    }
}

// The int8 kernels compute the same exact integer sums as the generic one; only the float steps
// around them (scales, biases, the final sum) run in another order. Group 32 gives 96 columns: a
// whole 64-column chunk split over two groups and a 32-column tail; 18 rows from row 3 are
// longer than a row block; token counts on both sides of the tiled prompt-step form.
TEST_P(KernelVariantTest, Int8ProductsMatchGeneric)
{
    for (const int bits : {4, 8}) {
        for (const int group : {32, 64, 128}) {
            for (const DType type : {DType::BF16, DType::F16, DType::F32}) {
                for (const int tokens : {1, 3, 4, 5, 8, 13, kInt8GemmMinTokens - 1, kInt8GemmMinTokens,
                                         kInt8GemmMinTokens + 3})
                    expectProductMatchesGeneric(ActivationPrecision::Int8, bits, group, type, tokens, 21, 3);
            }
        }
    }
}

// Prompt steps unpack weight rows a column slab at a time: rows longer than one slab (and not a
// whole number of slabs), with row ranges that end inside a block of rows (37 rows split at 19)
// or hold several blocks (61 and 97 rows), or more blocks than are unpacked together, with
// inputs longer than one token panel and ending inside a register tile, rows of fewer than 8
// groups past the last whole 8; 8-bit weights also on both sides of the count where their nibble passes start.
TEST_P(KernelVariantTest, Int8ProductsOnRowsSpanningSeveralSlabs)
{
    struct Case
    {
        int bits;
        int group;
        int groups;
        int tokens;
        DType type = DType::BF16;
        int rows = 37;
        int split = 19;
    };
    const Case cases[] = {
        {4, 32, 35, kInt8GemmMinTokens},
        {4, 64, 19, kInt8GemmMinTokens + 6},
        {4, 128, 17, kInt8GemmMinTokens},
        {8, 32, 35, kInt8GemmMinTokens},
        {8, 64, 19, kInt8GemmNibblePassMinTokens - 1},
        {8, 32, 35, kInt8GemmNibblePassMinTokens, DType::F16},
        {8, 128, 17, kInt8GemmNibblePassMinTokens + 5, DType::F32},
        // ranges of several row blocks, as a thread's chunk of a prompt step holds
        {4, 32, 35, kInt8GemmMinTokens + 1, DType::BF16, 61, 53},
        {4, 64, 19, kInt8GemmMinTokens + 2, DType::F16, 97, 5},
        {8, 32, 35, kInt8GemmNibblePassMinTokens + 3, DType::F32, 61, 53},
        // inputs long enough for panels of row blocks: a range of exactly one panel, and one of
        // several, over several token panels
        {4, 32, kInt8GemmPanelMinCols / 32 + 1, kInt8GemmPanelTokens + 2, DType::F16, 24 * kInt8GemmPanelBlocks + 1, 1},
        {4, 64, kInt8GemmPanelMinCols / 64 + 3, 2 * kInt8GemmPanelTokens + 5, DType::BF16,
         24 * (kInt8GemmPanelBlocks + 2) + 11, 7},
        {8, 64, kInt8GemmPanelMinCols / 64 + 1, 2 * kInt8GemmPanelTokens + 1, DType::F32,
         24 * (kInt8GemmPanelBlocks + 2) + 11, 7},
        // the same ranges over shorter inputs (one block at a time)
        {4, 64, 19, 2 * kInt8GemmPanelTokens + 5, DType::BF16, 24 * (kInt8GemmPanelBlocks + 2) + 11, 7},
        // rows of one slab short of a whole 8 groups (the experts' down products: 704 columns)
        {4, 64, 11, kInt8GemmMinTokens + 5, DType::BF16, 61, 53},
        {4, 32, 3, kInt8GemmMinTokens, DType::F32, 37, 19},
        {8, 128, 6, kInt8GemmNibblePassMinTokens, DType::F16, 37, 19},
    };
    for (const Case &c : cases)
        expectProductMatchesGeneric(ActivationPrecision::Int8, c.bits, c.group, c.type, c.tokens, c.rows, c.split,
                                    c.groups);
}

// A single input row (a decoded token, or the last row of a short prompt after whole blocks of
// 8) takes weight rows 8 groups at a time, then the groups left one chunk at a time: rows of
// exactly one and two blocks, blocks followed by a few groups, by a 32-column tail (group 32),
// and rows shorter than a block; every group size and scale type.
TEST_P(KernelVariantTest, Int8SingleInputRowsInBlocksOfEightGroups)
{
    for (const int bits : {4, 8}) {
        for (const int group : {32, 64, 128}) {
            for (const DType type : {DType::BF16, DType::F16, DType::F32}) {
                for (const int groups : {5, 8, 16, 19, 27}) {
                    for (const int tokens : {1, 9})
                        expectProductMatchesGeneric(ActivationPrecision::Int8, bits, group, type, tokens, 21, 3, groups);
                }
            }
        }
    }
}

// Extreme codes against full-scale inputs: where 16-bit intermediate sums would saturate, also
// where a decoded token's groups are summed across lanes (rows of two blocks of 8 groups and 3
// more, every group size).
TEST_P(KernelVariantTest, Int8ProductsAtFullScale)
{
    const KernelTable &variant = *GetParam();
    struct Case
    {
        const char *name;
        unsigned codeByte;
        float input; // every column; alternating signs when negative
    };
    const Case cases[] = {
        {"largest codes, positive inputs", 0xff, 1.0f},
        {"zero codes, alternating inputs", 0x00, -1.0f},
        {"largest codes, alternating inputs", 0xff, -1.0f},
        {"middle codes, positive inputs", 0x88, 1.0f},
    };
    const std::pair<int, int> shapes[] = {{64, 256}, {32, 32 * 19}, {64, 64 * 19}, {128, 128 * 19}}; // group, columns
    for (const Case &c : cases) {
        for (const auto &[group, cols] : shapes) {
            for (const int bits : {4, 8}) {
                for (const int tokens : {1, 2, kInt8GemmMinTokens + 1, kInt8GemmNibblePassMinTokens}) {
                    SCOPED_TRACE(testing::Message() << c.name << ", " << bits << "-bit, group " << group << " x "
                                                    << cols / group << ", " << tokens << " tokens");
                    const int rows = 3;
                    Buffers buffers;
                    const QuantMatrix w = randomQuantMatrix(random, buffers, rows, cols, bits, group, DType::F32);
                    std::fill(buffers.codes.begin(), buffers.codes.end(), static_cast<std::byte>(c.codeByte));
                    std::vector<float> x(cols * tokens);
                    for (std::size_t i = 0; i < x.size(); ++i)
                        x[i] = c.input < 0 && i % 2 ? -c.input : c.input;
                    QuantInputBuffer prepared;
                    const QuantInput in = prepared.prepareInt8(generic, x.data(), tokens, cols, cols, group);
                    std::vector<float> expected(tokens * rows);
                    std::vector<float> actual(tokens * rows);
                    generic.quantMatmulInt8(w, in, 0, rows, expected.data(), rows);
                    variant.quantMatmulInt8(w, in, 0, rows, actual.data(), rows);
                    EXPECT_LT(maxRelativeDifference(actual, expected), kProductTolerance);
                }
            }
        }
    }
}

TEST_P(KernelVariantTest, Int8QuantizationMatchesGeneric)
{
    const KernelTable &variant = *GetParam();
    for (const int group : {32, 64, 128}) {
        SCOPED_TRACE(group);
        const int cols = group * 4;
        auto x = randomFloats(random, cols);
        std::fill(x.begin() + group, x.begin() + 2 * group, 0.0f); // an all-zero group
        x[2 * group + 5] = 3e4f;                                     // one large value
        x[3 * group + 1] = -1e-30f;                                  // a tiny one
        std::vector<std::int8_t> q[2];
        std::vector<float> scales[2];
        std::vector<float> sums[2];
        const KernelTable *tables[2] = {&generic, &variant};
        for (int i = 0; i < 2; ++i) {
            q[i].resize(cols);
            scales[i].resize(4);
            sums[i].resize(4);
            tables[i]->quantizeInt8(x.data(), cols, group, q[i].data(), scales[i].data(), sums[i].data());
        }
        EXPECT_EQ(q[1], q[0]);
        EXPECT_EQ(scales[1], scales[0]);
        for (int g = 0; g < 4; ++g)
            EXPECT_NEAR(sums[1][g], sums[0][g], 1e-6f * std::fabs(sums[0][g]) + 1e-30f) << "group " << g;
        EXPECT_EQ(scales[0][1], 0.0f);
        EXPECT_EQ(*std::max_element(q[0].begin() + 2 * group, q[0].begin() + 3 * group), 127);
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

// The blocked product against the plain generic one, on sizes that leave remainders of every
// block: input rows past a tile and past an input block, weight-row ranges that start inside a
// panel and end in a half-empty one or past a row block, columns past a depth block. Outputs
// outside the row range and the padding of each output row must stay untouched.
TEST_P(KernelVariantTest, BlockedDenseProductMatchesGeneric)
{
    const KernelTable &variant = *GetParam();
    struct Case
    {
        int tokens, rows, rowBegin, rowEnd, cols;
    };
    const Case cases[] = {
        {1, 9, 0, 9, 7},       {5, 21, 3, 21, 37},       {13, 17, 0, 17, 256},
        {77, 150, 5, 147, 300}, {16, 40, 8, 32, 133},    {7, 3, 0, 3, 1},
    };
    for (const DType type : {DType::F32, DType::F16, DType::BF16}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << dtypeName(type) << " tokens " << c.tokens << " rows " << c.rowBegin
                                            << ".." << c.rowEnd << " of " << c.rows << " cols " << c.cols);
            std::vector<std::byte> data(static_cast<std::size_t>(c.rows) * c.cols * dtypeSize(type));
            const auto values = randomFloats(random, static_cast<std::size_t>(c.rows) * c.cols);
            for (std::size_t i = 0; i < values.size(); ++i)
                storeFloat(data.data(), type, i, values[i]);
            const DenseMatrix w{c.rows, c.cols, type, data.data()};
            const std::size_t ldx = c.cols + 3;
            const std::size_t ldy = c.rows + 5;
            const auto x = randomFloats(random, c.tokens * ldx);
            std::vector<float> expected(c.tokens * ldy, -7.0f);
            std::vector<float> actual(expected);
            generic.denseMatmul(w, x.data(), c.tokens, ldx, c.rowBegin, c.rowEnd, expected.data(), ldy);
            variant.denseMatmulBlocked(w, x.data(), c.tokens, ldx, c.rowBegin, c.rowEnd, actual.data(), ldy);
            EXPECT_LT(maxRelativeDifference(actual, expected), kProductTolerance);
            for (std::size_t i = 0; i < actual.size(); ++i) {
                const int r = static_cast<int>(i % ldy);
                if (r < c.rowBegin || r >= c.rowEnd)
                    ASSERT_EQ(actual[i], -7.0f) << "wrote outside the rows at " << i;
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

TEST_P(KernelVariantTest, ExpShiftedMatchesGeneric)
{
    const KernelTable &variant = *GetParam();
    // From the shift itself down to where exp underflows, and a tail past the vector width.
    std::vector<float> x;
    for (float v = 3.0f; v >= -100.0f; v -= 0.37f)
        x.push_back(v);
    auto expected = x;
    auto actual = x;
    const int n = static_cast<int>(x.size());
    const float expectedSum = generic.expShifted(expected.data(), n, 3.0f);
    EXPECT_NEAR(variant.expShifted(actual.data(), n, 3.0f), expectedSum, 1e-6f * expectedSum);
    for (int i = 0; i < n; ++i)
        EXPECT_NEAR(actual[i], expected[i], 1e-6f * expected[i] + 1e-30f) << x[i];
}

// A decoded token's attention entries: query rows in every block shape the kernels use (fours,
// one to three left over, a group of six, six after fours), odd head sizes and cached rows of one
// head lying a longer row apart, as in the cache. Accumulation adds to what the output holds.
TEST_P(KernelVariantTest, TokenAttentionRowsMatchGeneric)
{
    const KernelTable &variant = *GetParam();
    struct Case
    {
        int m, n, d;
    };
    const Case cases[] = {{1, 1, 5}, {2, 3, 8}, {3, 64, 128}, {5, 65, 13}, {6, 70, 128},
                          {6, 7, 19}, {7, 64, 128}, {10, 33, 24}, {14, 9, 130}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "rows " << c.m << " cached " << c.n << " d " << c.d);
        const int stride = 2 * c.d + 3;
        const auto q = randomFloats(random, static_cast<std::size_t>(c.m) * c.d);
        const auto keys = randomFloats(random, static_cast<std::size_t>(c.n) * stride);
        const auto values = randomFloats(random, static_cast<std::size_t>(c.n) * stride);
        std::vector<const float *> keyRows(c.n), valueRows(c.n);
        for (int j = 0; j < c.n; ++j) {
            keyRows[j] = keys.data() + static_cast<std::size_t>(j) * stride + c.d;
            valueRows[j] = values.data() + static_cast<std::size_t>(j) * stride + 1;
        }
        std::vector<float> expectedScores(static_cast<std::size_t>(c.m) * c.n, NAN);
        std::vector<float> actualScores(expectedScores);
        generic.scoreRows(q.data(), c.m, keyRows.data(), c.n, c.d, expectedScores.data());
        variant.scoreRows(q.data(), c.m, keyRows.data(), c.n, c.d, actualScores.data());
        ASSERT_TRUE(std::none_of(actualScores.begin(), actualScores.end(), [](float v) { return std::isnan(v); }));
        EXPECT_LT(maxRelativeDifference(actualScores, expectedScores), 1e-5f) << "scores";

        const auto out = randomFloats(random, static_cast<std::size_t>(c.m) * c.d);
        auto expected = out;
        auto actual = out;
        generic.accumulateRows(expectedScores.data(), c.m, valueRows.data(), c.n, c.d, expected.data());
        variant.accumulateRows(expectedScores.data(), c.m, valueRows.data(), c.n, c.d, actual.data());
        EXPECT_LT(maxRelativeDifference(actual, expected), 1e-5f) << "outputs";
    }
}

// A prompt attention tile through the three entries, as a prompt unit runs them block after
// block: odd head sizes (tails of the four-output register tile), rows in one to several
// vectors, short blocks, masked scores, and rows that see nothing in the first block.
TEST_P(KernelVariantTest, PromptAttentionTileMatchesGeneric)
{
    const KernelTable &variant = *GetParam();
    struct Case
    {
        int rows, d, n1, n2;
    };
    const Case cases[] = {{8, 1, 1, 1}, {16, 5, 3, 7}, {24, 20, 4, 5}, {40, 13, 64, 2}, {96, 128, 64, 64}, {56, 64, 6, 63}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "rows " << c.rows << " d " << c.d << " blocks " << c.n1 << ", " << c.n2);
        const auto qT = randomFloats(random, static_cast<std::size_t>(c.d) * c.rows);
        struct State
        {
            std::vector<float> scores, max, sum, factor, outT;
        };
        State expected{{}, std::vector<float>(c.rows, -INFINITY), std::vector<float>(c.rows, 0.0f),
                       std::vector<float>(c.rows), std::vector<float>(static_cast<std::size_t>(c.d) * c.rows, 0.0f)};
        State actual = expected;
        for (const int n : {c.n1, c.n2}) {
            std::vector<std::vector<float>> keys(n), values(n);
            std::vector<const float *> keyRows(n), valueRows(n);
            for (int j = 0; j < n; ++j) {
                keys[j] = randomFloats(random, c.d);
                values[j] = randomFloats(random, c.d);
                keyRows[j] = keys[j].data();
                valueRows[j] = values[j].data();
            }
            const auto step = [&](const KernelTable &table, State &state, bool first) {
                state.scores.assign(static_cast<std::size_t>(n) * c.rows, NAN);
                table.tileScores(qT.data(), c.rows, keyRows.data(), n, c.d, state.scores.data());
                // In the first block, row i sees nothing from i % 5 == 0 and only positions j <= i elsewhere.
                for (int j = 0; j < n; ++j)
                    for (int i = 0; i < c.rows; ++i)
                        if (first && (i % 5 == 0 || j > i))
                            state.scores[static_cast<std::size_t>(j) * c.rows + i] = -INFINITY;
                table.tileSoftmax(state.scores.data(), c.rows, n, state.max.data(), state.sum.data(),
                                  state.factor.data());
                table.tileAccumulate(state.scores.data(), c.rows, valueRows.data(), n, c.d, state.factor.data(),
                                     state.outT.data());
            };
            step(generic, expected, n == c.n1);
            step(variant, actual, n == c.n1);
            for (const auto *part : {&actual.scores, &actual.sum, &actual.factor, &actual.outT})
                ASSERT_TRUE(std::none_of(part->begin(), part->end(), [](float v) { return std::isnan(v); }));
            EXPECT_LT(maxRelativeDifference(actual.scores, expected.scores), 1e-5f) << "weights";
            EXPECT_LT(maxRelativeDifference(actual.sum, expected.sum), 1e-5f) << "sums";
            for (int i = 0; i < c.rows; ++i) {
                if (std::isinf(expected.max[i]))
                    EXPECT_EQ(actual.max[i], expected.max[i]) << "row " << i << " has seen nothing";
                else
                    EXPECT_NEAR(actual.max[i], expected.max[i], 1e-5f * std::fabs(expected.max[i]) + 1e-6f);
            }
            EXPECT_LT(maxRelativeDifference(actual.factor, expected.factor), 1e-5f) << "factors";
            EXPECT_LT(maxRelativeDifference(actual.outT, expected.outT), 1e-5f) << "outputs";
        }
    }
}

// Test names take letters, digits and underscores only: "avx2+vnni" becomes avx2_vnni.
INSTANTIATE_TEST_SUITE_P(ThisCpu, KernelVariantTest, ::testing::ValuesIn(availableKernelTables()),
                         [](const auto &info) {
                             std::string name = info.param->name;
                             std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
                             return name;
                         });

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

// Int8 inputs cost accuracy only through rounding: per group, at most half a step of max|x| / 127
// per input. Against the float product that bounds the difference well below a percent.
TEST(GenericKernels, Int8ProductStaysCloseToTheFloatProduct)
{
    std::mt19937 random(7);
    const KernelTable &generic = *availableKernelTables().front();
    for (const int bits : {4, 8}) {
        SCOPED_TRACE(bits);
        const int rows = 16;
        const int cols = 512;
        Buffers buffers;
        const QuantMatrix w = randomQuantMatrix(random, buffers, rows, cols, bits, 64, DType::BF16);
        const auto x = randomFloats(random, cols);
        QuantInputBuffer floatInput;
        QuantInputBuffer int8Input;
        std::vector<float> exact(rows);
        std::vector<float> approximate(rows);
        generic.quantMatmul(w, floatInput.prepare(x.data(), 1, cols, cols, 64), 0, rows, exact.data(), rows);
        generic.quantMatmulInt8(w, int8Input.prepareInt8(generic, x.data(), 1, cols, cols, 64), 0, rows,
                                approximate.data(), rows);
        EXPECT_LT(maxRelativeDifference(approximate, exact), 1e-2f);
        EXPECT_GT(maxRelativeDifference(approximate, exact), 0.0f); // the inputs really were rounded

        // And it is exactly the float product of the rounded inputs d * code.
        const QuantInput in = int8Input.prepareInt8(generic, x.data(), 1, cols, cols, 64);
        std::vector<float> rounded(cols);
        for (int c = 0; c < cols; ++c)
            rounded[c] = in.q8Scales[c / 64] * static_cast<float>(in.q8[c]);
        generic.quantMatmul(w, floatInput.prepare(rounded.data(), 1, cols, cols, 64), 0, rows, exact.data(), rows);
        EXPECT_LT(maxRelativeDifference(approximate, exact), kProductTolerance);
    }
}

// A decoded token's 4-bit products sum each group exactly in integers, whether through 16-bit
// (vpmaddubsw) or 32-bit (vpdpbusd) lanes, then run the same float steps: every SIMD table gives
// the same bytes, so a model decodes the same tokens on machines with and without VNNI.
TEST(KernelTables, SingleRowFourBitProductsAreTheSameBytesInEverySimdTable)
{
    const auto tables = availableKernelTables();
    if (tables.size() < 3)
        GTEST_SKIP() << "fewer than two SIMD tables on this CPU";
    std::mt19937 random(11);
    const KernelTable &generic = *tables.front();
    for (const int group : {32, 64, 128}) {
        for (const DType type : {DType::BF16, DType::F16, DType::F32}) {
            for (const int groups : {5, 16, 19}) {
                SCOPED_TRACE(testing::Message() << "group " << group << " x " << groups << " " << dtypeName(type));
                const int rows = 11;
                const int cols = group * groups;
                Buffers buffers;
                const QuantMatrix w = randomQuantMatrix(random, buffers, rows, cols, 4, group, type);
                const auto x = randomFloats(random, cols);
                QuantInputBuffer prepared;
                const QuantInput in = prepared.prepareInt8(generic, x.data(), 1, cols, cols, group);
                std::vector<float> first(rows);
                tables[1]->quantMatmulInt8(w, in, 0, rows, first.data(), rows);
                for (std::size_t t = 2; t < tables.size(); ++t) {
                    std::vector<float> y(rows);
                    tables[t]->quantMatmulInt8(w, in, 0, rows, y.data(), rows);
                    EXPECT_EQ(std::memcmp(y.data(), first.data(), rows * sizeof(float)), 0)
                        << tables[t]->name << " against " << tables[1]->name;
                }
            }
        }
    }
}

// Variants this CPU cannot run are not tested here: say so rather than pass quietly.
TEST(KernelTables, NameTheVariantsThisCpuCannotRun)
{
    const CpuFeatures &cpu = cpuFeatures();
    const std::pair<bool, const char *> variants[] = {{cpu.avx2, "avx2"},
                                                      {cpu.avxVnni, "avx2+vnni"},
                                                      {cpu.avx512, "avx512"},
                                                      {cpu.avx512Vnni, "avx512+vnni"}};
    std::string missing;
    std::size_t present = 1; // generic
    for (const auto &[runs, name] : variants) {
        if (runs)
            ++present;
        else
            missing += std::string(missing.empty() ? "" : ", ") + name;
    }
    EXPECT_EQ(availableKernelTables().size(), present);
    if (!missing.empty())
        GTEST_SKIP() << "kernel variants not tested on this CPU: " << missing;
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
