#include "runtime/engine/kernels/elementwise.h"
#include "runtime/engine/model/row_squares.h"
#include "runtime/engine/model/shared_row_input.h"
#include "runtime/engine/thread_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace qm::engine {
namespace {

std::vector<float> rowOf(int cols, float phase)
{
    std::vector<float> x(cols);
    for (int i = 0; i < cols; ++i)
        x[i] = std::sin(phase * i) * (1.0f + i % 13) - (i % 17 == 0 ? 3.0f : 0.0f);
    return x;
}

// Writes `source` into x in chunks of `rows` on the pool, as a decoded token's output product adds
// its rows to the residual stream, telling `squares` about each chunk.
void writeInChunks(ThreadPool &pool, RowSquares &squares, std::vector<float> &x, const std::vector<float> &source,
                   int rows)
{
    squares.expect(x.data(), static_cast<int>(x.size()));
    pool.parallelFor(x.size(), static_cast<std::size_t>(rows), [&](std::size_t begin, std::size_t end) {
        std::copy(source.begin() + begin, source.begin() + end, x.begin() + begin);
        squares.rowsWritten(static_cast<int>(begin), static_cast<int>(end));
    });
}

// The blocks' sums made by the chunks that write a row must be exactly what rmsNorm adds up:
// chunks smaller than a block, crossing blocks, longer than several blocks, a row ending inside a
// block, on 1 to 8 threads, and the same object over several loops.
TEST(RowSquares, ChunksSumEachBlockAsTheNormDoes)
{
    struct Case
    {
        int cols;
        int rows; // per chunk
    };
    const Case cases[] = {
        {1536, 8},  // 1.5B down: 32 chunks a block
        {1536, 24}, // 1.5B o
        {320, 24},  // a block of 256 and one of 64, a chunk across them
        {700, 600}, // a chunk over two blocks and into a third
        {100, 7},   // one short block
    };
    for (int threads = 1; threads <= 8; ++threads) {
        ThreadPool pool(threads);
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << threads << " threads, " << c.cols << " columns in chunks of " << c.rows);
            RowSquares squares;
            std::vector<float> x(c.cols, NAN);
            for (const float phase : {0.37f, 0.71f}) {
                const std::vector<float> source = rowOf(c.cols, phase);
                writeInChunks(pool, squares, x, source, c.rows);
                const double *sums = squares.sums();
                ASSERT_EQ(squares.blocks(), (c.cols + 255) / 256);
                for (int b = 0; b < squares.blocks(); ++b) {
                    const std::size_t first = static_cast<std::size_t>(b) * kNormBlock;
                    EXPECT_EQ(sums[b], sumOfSquares(source.data() + first, std::min<std::size_t>(kNormBlock, c.cols - first)))
                        << "block " << b << ", phase " << phase;
                }
            }
        }
    }
}

// A loop that failed part way leaves blocks part arrived: the next loop must still sum every
// block once it is complete, not when the leftovers and its own chunks happen to add up.
TEST(RowSquares, ALoopThatThrewLeavesNothingBehind)
{
    ThreadPool pool(4);
    RowSquares squares;
    std::vector<float> x(1536, 0.0f);
    squares.expect(x.data(), 1536);
    EXPECT_THROW(pool.parallelFor(x.size(), 8,
                                  [&](std::size_t begin, std::size_t end) {
                                      if (begin == 800)
                                          throw std::runtime_error("chunk failed");
                                      squares.rowsWritten(static_cast<int>(begin), static_cast<int>(end));
                                  }),
                 std::runtime_error);
    const std::vector<float> source = rowOf(1536, 0.53f);
    writeInChunks(pool, squares, x, source, 8);
    const double *sums = squares.sums();
    for (int b = 0; b < squares.blocks(); ++b)
        EXPECT_EQ(sums[b], sumOfSquares(source.data() + b * kNormBlock, kNormBlock)) << "block " << b;
}

// The next loop's input made from those sums is byte for byte rmsNorm and whole-row quantization.
TEST(RowSquares, NormFromTheSumsEqualsRmsNorm)
{
    ThreadPool pool(5);
    for (const int cols : {1536, 320}) {
        SCOPED_TRACE(testing::Message() << cols << " columns");
        const std::vector<float> source = rowOf(cols, 0.29f);
        std::vector<float> weight(cols);
        for (int i = 0; i < cols; ++i)
            weight[i] = 0.5f + std::cos(0.13f * i);
        const float eps = 1e-6f;
        std::vector<float> expectedRow(cols);
        rmsNorm(source.data(), weight.data(), eps, expectedRow.data(), cols);
        QuantInputBuffer whole;
        const QuantInput expected = whole.prepareInt8(kernels(), expectedRow.data(), 1, cols, cols, 64);

        RowSquares squares;
        std::vector<float> x(cols, NAN);
        writeInChunks(pool, squares, x, source, 24);
        SharedRowInput shared;
        std::vector<float> normed(cols, NAN);
        const QuantInput got = shared.reset(kernels(), x.data(), weight.data(), eps, normed.data(), cols, 64, 5);
        shared.useBlockSums(squares.sums());
        pool.parallelFor(16, 1, [&](std::size_t, std::size_t) { shared.ready(); });
        EXPECT_TRUE(std::equal(normed.begin(), normed.end(), expectedRow.begin()));
        EXPECT_TRUE(std::equal(got.q8, got.q8 + cols, expected.q8));
        EXPECT_TRUE(std::equal(got.q8Scales, got.q8Scales + cols / 64, expected.q8Scales));
        EXPECT_TRUE(std::equal(got.groupSums, got.groupSums + cols / 64, expected.groupSums));
    }
}

} // namespace
} // namespace qm::engine
