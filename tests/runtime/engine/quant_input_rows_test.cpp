#include "runtime/engine/kernels/quant_input.h"
#include "runtime/engine/thread_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace qm::engine {
namespace {

// Every int8 form of `got` equals that of `expected`, byte for byte: codes, paired codes or token
// tiles (with their zero padding rows), scales and group sums.
void expectSameInt8Forms(const QuantInput &got, const QuantInput &expected)
{
    ASSERT_EQ(got.tokens, expected.tokens);
    ASSERT_EQ(got.cols, expected.cols);
    ASSERT_EQ(got.groupSize, expected.groupSize);
    const std::size_t size = static_cast<std::size_t>(got.tokens) * got.cols;
    const std::size_t groups = static_cast<std::size_t>(got.tokens) * (got.cols / got.groupSize);
    EXPECT_TRUE(std::equal(got.q8, got.q8 + size, expected.q8));
    ASSERT_EQ(got.q8Paired == nullptr, expected.q8Paired == nullptr);
    ASSERT_EQ(got.q8Tiles == nullptr, expected.q8Tiles == nullptr);
    if (expected.q8Paired) {
        EXPECT_TRUE(std::equal(got.q8Paired, got.q8Paired + size, expected.q8Paired));
    }
    if (expected.q8Tiles) {
        const std::size_t tiled =
            (got.tokens + kInt8GemmTokenTile - 1) / kInt8GemmTokenTile * kInt8GemmTokenTile * got.cols;
        EXPECT_TRUE(std::equal(got.q8Tiles, got.q8Tiles + tiled, expected.q8Tiles));
    }
    EXPECT_TRUE(std::equal(got.q8Scales, got.q8Scales + groups, expected.q8Scales));
    EXPECT_TRUE(std::equal(got.groupSums, got.groupSums + groups, expected.groupSums));
}

// A row quantized piece by piece (as a decoded token's feed-forward loop does, ranges of whole
// groups from several threads) must equal the same row quantized at once, byte for byte:
// ranges that end inside a paired chunk or hold a half chunk at the end are where it could not.
TEST(QuantInputRows, PiecewiseEqualsWhole)
{
    struct Case
    {
        int cols;
        int group;
        int unit; // range step: the group size and the paired chunk, whichever is larger
    };
    const Case cases[] = {{96, 32, 64}, {160, 32, 64}, {256, 64, 64}, {384, 128, 128}, {64, 64, 64}};
    ThreadPool pool(3);
    for (const KernelTable *kernels : availableKernelTables()) {
        for (const Case &c : cases) {
            std::vector<float> x(c.cols);
            for (int i = 0; i < c.cols; ++i)
                x[i] = std::sin(0.7f * i) * (1.0f + i % 5) - (i % 7 == 0 ? 3.0f : 0.0f);
            QuantInputBuffer whole;
            const QuantInput expected = whole.prepareInt8(*kernels, x.data(), 1, c.cols, c.cols, c.group);
            QuantInputBuffer pieces;
            const QuantInput got = pieces.reserveInt8Row(x.data(), c.cols, c.group);
            pool.parallelFor(c.cols, c.unit, [&](std::size_t begin, std::size_t end) {
                pieces.quantizeInt8Columns(*kernels, static_cast<int>(begin), static_cast<int>(end));
            });
            const int groups = c.cols / c.group;
            SCOPED_TRACE(std::string(kernels->name) + ", " + std::to_string(c.cols) + " columns, group " +
                         std::to_string(c.group));
            EXPECT_TRUE(std::equal(got.q8, got.q8 + c.cols, expected.q8));
            EXPECT_TRUE(std::equal(got.q8Paired, got.q8Paired + c.cols, expected.q8Paired));
            EXPECT_TRUE(std::equal(got.q8Scales, got.q8Scales + groups, expected.q8Scales));
            EXPECT_TRUE(std::equal(got.groupSums, got.groupSums + groups, expected.groupSums));
            EXPECT_EQ(got.cols, expected.cols);
            EXPECT_EQ(got.groupSize, expected.groupSize);
        }
    }
}

// Many rows whose columns arrive range by range (a prompt step's gate/up chunks: whole row
// blocks that split groups and paired chunks between them, from several threads in any order)
// must equal the rows quantized at once: codes, token tiles with their zero padding rows, paired
// codes below the GEMM's token count, scales and sums.
TEST(QuantInputRows, ColumnRangesOfManyRowsEqualWholeRows)
{
    struct Shape
    {
        int cols;
        int group;
    };
    const Shape shapes[] = {{96, 32}, {256, 64}, {384, 128}, {192, 64}};
    const int tokenCounts[] = {1, 2, 5, 15, 16, 17, 40};
    const int ranges[] = {8, 24, 40, 1000}; // column range per call
    std::vector<std::unique_ptr<ThreadPool>> pools;
    for (const int threads : {1, 3, 8})
        pools.push_back(std::make_unique<ThreadPool>(threads));
    for (const KernelTable *kernels : availableKernelTables()) {
        for (const Shape &shape : shapes) {
            // The same buffer serves every case, longest input first: padding rows of a shorter
            // input's last tile must not keep an earlier input's codes.
            QuantInputBuffer pieces;
            for (int ti = static_cast<int>(std::size(tokenCounts)) - 1; ti >= 0; --ti) {
                const int tokens = tokenCounts[ti];
                const std::size_t ldx = shape.cols + 8;
                std::vector<float> x(tokens * ldx);
                for (std::size_t i = 0; i < x.size(); ++i)
                    x[i] = std::sin(0.37f * i) * (1.0f + i % 11) - (i % 13 == 0 ? 4.0f : 0.0f);
                QuantInputBuffer whole;
                const QuantInput expected = whole.prepareInt8(*kernels, x.data(), tokens, shape.cols, ldx, shape.group);
                for (const int range : ranges) {
                    for (const auto &poolOf : pools) {
                        ThreadPool &pool = *poolOf;
                        // Each call writes its columns just before it reports them, as the loop does:
                        // a unit quantized before all of its columns arrived sees these values.
                        std::vector<float> made(x.size(), 1e6f);
                        const QuantInput got = pieces.reserveInt8Rows(made.data(), tokens, shape.cols, ldx, shape.group);
                        const std::size_t calls = (shape.cols + range - 1) / range;
                        // Calls in reverse order, so units are completed by their first range too.
                        pool.parallelFor(calls, 1, [&](std::size_t begin, std::size_t end) {
                            for (std::size_t i = begin; i < end; ++i) {
                                const int first = static_cast<int>(calls - 1 - i) * range;
                                const int last = std::min(shape.cols, first + range);
                                for (int t = 0; t < tokens; ++t)
                                    std::copy(x.begin() + t * ldx + first, x.begin() + t * ldx + last,
                                              made.begin() + t * ldx + first);
                                pieces.columnsReady(*kernels, first, last);
                            }
                        });
                        SCOPED_TRACE(std::string(kernels->name) + ", " + std::to_string(tokens) + " x " +
                                     std::to_string(shape.cols) + ", group " + std::to_string(shape.group) +
                                     ", ranges of " + std::to_string(range) + ", " + std::to_string(pool.size()) +
                                     " threads");
                        expectSameInt8Forms(got, expected);
                        EXPECT_EQ(got.x, made.data());
                        EXPECT_EQ(got.ldx, ldx);
                    }
                }
            }
        }
    }
}

// An expert slot's input copied from its tokens' rows quantized once (a prompt step routes each
// token to several experts) must equal the slot's rows gathered and quantized: with fewer rows
// than the GEMM takes (paired codes), with more (token tiles whose last one is padded), rows out
// of order, and the same buffer reused from a longer input to a shorter one.
TEST(QuantInputRows, CopiedRowsEqualQuantizedRows)
{
    struct Shape
    {
        int cols;
        int group;
    };
    const Shape shapes[] = {{96, 32}, {704, 64}, {384, 128}};
    const std::vector<std::vector<int>> picks = {
        {0, 3, 4, 5, 9, 11, 12, 13, 14, 17, 20, 21, 22, 25, 28, 29, 30, 31, 33}, // 19 rows
        {2, 7, 8, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 1, 6, 16},            // 16 rows
        {5, 1, 38, 20, 0},                                                     // 5 rows
        {39},
    };
    constexpr int kTokens = 40;
    ThreadPool pool(3);
    for (const KernelTable *kernels : availableKernelTables()) {
        for (const Shape &shape : shapes) {
            const std::size_t ldx = shape.cols + 8;
            std::vector<float> x(kTokens * ldx);
            for (std::size_t i = 0; i < x.size(); ++i)
                x[i] = std::cos(0.29f * i) * (1.0f + i % 9) - (i % 17 == 0 ? 5.0f : 0.0f);
            QuantInputBuffer source;
            const QuantInput codes =
                source.quantizeInt8Rows(*kernels, x.data(), kTokens, shape.cols, ldx, shape.group, pool);
            QuantInputBuffer copied;
            for (const std::vector<int> &rows : picks) {
                std::vector<float> gathered(rows.size() * shape.cols);
                for (std::size_t i = 0; i < rows.size(); ++i)
                    std::copy_n(x.begin() + rows[i] * ldx, shape.cols, gathered.begin() + i * shape.cols);
                QuantInputBuffer whole;
                const QuantInput expected = whole.prepareInt8(*kernels, gathered.data(), static_cast<int>(rows.size()),
                                                              shape.cols, shape.cols, shape.group);
                SCOPED_TRACE(std::string(kernels->name) + ", " + std::to_string(rows.size()) + " x " +
                             std::to_string(shape.cols) + ", group " + std::to_string(shape.group));
                expectSameInt8Forms(copied.gatherInt8Rows(codes, rows), expected);
            }
        }
    }
}

} // namespace
} // namespace qm::engine
