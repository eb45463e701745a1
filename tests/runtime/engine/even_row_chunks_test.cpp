#include "runtime/engine/model/projection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace qm::engine {
namespace {

// The chunks cover [0, rows) in order without gaps, start on whole blocks, and differ by one
// block at most, so that equal shares of them hold nearly the same rows.
TEST(EvenRowChunks, CoverTheRowsInWholeBlocksOfNearlyEqualSize)
{
    struct Case
    {
        int rows, block, maxCount, expectedCount;
    };
    const Case cases[] = {
        {2048, 24, 64, 64},  // 85 whole blocks and a part: 1 or 2 blocks a chunk
        {1536, 24, 64, 64},  // exactly one block a chunk
        {17920, 24, 64, 64}, // a partial last block
        {37, 24, 64, 2},     // fewer blocks than chunks asked for
        {24, 24, 8, 1},
        {5, 8, 16, 1},
        {0, 24, 8, 0},
        {192, 192, 64, 1}, // blocks that hold whole units of 64 rows
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.rows << " rows, blocks of " << c.block << ", " << c.maxCount << " chunks");
        const EvenRowChunks chunks(c.rows, c.block, c.maxCount);
        ASSERT_EQ(chunks.count(), c.expectedCount);
        EXPECT_EQ(chunks.first(0), 0);
        EXPECT_EQ(chunks.first(chunks.count()), c.rows);
        std::vector<int> sizes;
        for (int i = 0; i < chunks.count(); ++i) {
            const int begin = chunks.first(i);
            const int end = chunks.first(i + 1);
            EXPECT_EQ(begin % c.block, 0) << "chunk " << i;
            EXPECT_LT(begin, end) << "chunk " << i;
            sizes.push_back((end - begin + c.block - 1) / c.block);
        }
        if (!sizes.empty())
            EXPECT_LE(*std::max_element(sizes.begin(), sizes.end()) - *std::min_element(sizes.begin(), sizes.end()), 1);
    }
}

} // namespace
} // namespace qm::engine
