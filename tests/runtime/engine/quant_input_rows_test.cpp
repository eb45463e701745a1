#include "runtime/engine/kernels/quant_input.h"
#include "runtime/engine/thread_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace qm::engine {
namespace {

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

} // namespace
} // namespace qm::engine
