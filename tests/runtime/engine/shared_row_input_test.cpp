#include "runtime/engine/kernels/elementwise.h"
#include "runtime/engine/model/shared_row_input.h"
#include "runtime/engine/thread_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

namespace qm::engine {
namespace {

// A decoded token's input made by the threads of the loop that takes it (norm summed in pieces,
// scaled and quantized in pieces, each chunk waiting for the row) must be byte for byte what
// rmsNorm and quantizing the whole row give: piece counts that do not divide the groups, more
// pieces than groups, rows longer than one norm block and ending inside one, chunks that
// outnumber the threads, and a row the loop itself finishes first in pieces (setPrepare), also in
// pieces of its own columns (setPrepareColumns: whole units, quantized by the piece that made them,
// and pieces that split units, which fall back to a stage of their own).
TEST(SharedRowInput, EqualsNormThenWholeRowQuantization)
{
    struct Case
    {
        int cols;
        int group;
        int pieces;
        bool norm;
    };
    const Case cases[] = {
        {96, 32, 4, true},    // a half paired chunk at the end, more pieces than units
        {320, 64, 3, true},   // norm blocks of 256 and 64
        {1536, 64, 8, true},  // the 1.5B hidden size
        {1536, 128, 5, true}, // 12 units over 5 pieces
        {640, 32, 8, false},  // quantization only
        {64, 64, 8, true},    // one unit, one block
    };
    ThreadPool pool(4);
    for (const KernelTable *kernels : availableKernelTables()) {
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << kernels->name << ", " << c.cols << " columns, group " << c.group
                                            << ", " << c.pieces << " pieces" << (c.norm ? ", norm" : ""));
            std::vector<float> x(c.cols);
            std::vector<float> weight(c.cols);
            for (int i = 0; i < c.cols; ++i) {
                x[i] = std::sin(0.37f * i) * (1.0f + i % 9) - (i % 11 == 0 ? 4.0f : 0.0f);
                weight[i] = 0.5f + std::cos(0.11f * i);
            }
            const float eps = 1e-6f;
            std::vector<float> expectedRow = x;
            if (c.norm)
                rmsNorm(x.data(), weight.data(), eps, expectedRow.data(), c.cols);
            QuantInputBuffer whole;
            const QuantInput expected =
                whole.prepareInt8(*kernels, expectedRow.data(), 1, c.cols, c.cols, c.group);

            ASSERT_TRUE(SharedRowInput::fits(c.cols, c.group));
            SharedRowInput shared;
            std::vector<float> normed(c.cols, NAN);
            // Round 1 also finishes x itself first, in pieces (prepare), from a copy.
            const std::vector<float> source = x;
            const auto prepare = [&](int piece) {
                for (int i = piece; i < c.cols; i += 7)
                    x[i] = source[i];
            };
            const int unitPieces = c.cols / std::lcm(c.group, kPairedChunk);
            int columnPieces = 0;
            const auto prepareColumns = [&](int piece) {
                for (int i = c.cols * piece / columnPieces; i < c.cols * (piece + 1) / columnPieces; ++i)
                    x[i] = source[i];
            };
            for (int round = 0; round < 4; ++round) { // later loops over the same object start afresh
                const QuantInput got = shared.reset(*kernels, x.data(), c.norm ? weight.data() : nullptr, eps,
                                                    normed.data(), c.cols, c.group, c.pieces);
                if (round > 0)
                    std::fill(x.begin(), x.end(), NAN);
                if (round == 1)
                    shared.setPrepare(7, prepare);
                if (round >= 2) {
                    // Whole units per piece, then pieces that split them.
                    columnPieces = round == 2 ? std::max(1, unitPieces) : c.cols / 16;
                    shared.setPrepareColumns(columnPieces, prepareColumns);
                }
                std::vector<std::int8_t> firstCodes(c.cols);
                pool.parallelFor(16, 1, [&](std::size_t begin, std::size_t) {
                    shared.ready();
                    if (begin == 15)
                        std::copy(got.q8, got.q8 + c.cols, firstCodes.begin());
                });
                const int groups = c.cols / c.group;
                if (c.norm)
                    EXPECT_TRUE(std::equal(normed.begin(), normed.end(), expectedRow.begin()));
                EXPECT_TRUE(std::equal(firstCodes.begin(), firstCodes.end(), expected.q8));
                EXPECT_TRUE(std::equal(got.q8Paired, got.q8Paired + c.cols, expected.q8Paired));
                EXPECT_TRUE(std::equal(got.q8Scales, got.q8Scales + groups, expected.q8Scales));
                EXPECT_TRUE(std::equal(got.groupSums, got.groupSums + groups, expected.groupSums));
                EXPECT_EQ(got.x, c.norm ? normed.data() : x.data());
                std::fill(normed.begin(), normed.end(), NAN);
            }
        }
    }
}

// A piece that throws must not leave the loop's other threads waiting for it: its error reaches
// the caller once every thread has let go, whichever piece fails and however many threads wait,
// and the next loop over the same object makes its row as if nothing had happened.
TEST(SharedRowInput, APieceThatThrowsReleasesEveryThread)
{
    constexpr int kCols = 256;
    constexpr int kGroup = 64;
    constexpr int kPieces = 6;
    const KernelTable &kernels = *availableKernelTables().front();
    std::vector<float> x(kCols);
    for (int i = 0; i < kCols; ++i)
        x[i] = std::sin(0.21f * i) * 3.0f;
    QuantInputBuffer whole;
    const QuantInput expected = whole.prepareInt8(kernels, x.data(), 1, kCols, kCols, kGroup);
    for (const int threads : {2, 4, 8}) {
        ThreadPool pool(threads);
        SharedRowInput shared;
        for (const int failing : {0, kPieces - 1}) {
            SCOPED_TRACE(testing::Message() << threads << " threads, piece " << failing << " throws");
            shared.reset(kernels, x.data(), nullptr, 0.0f, nullptr, kCols, kGroup, threads);
            const auto prepare = [&](int piece) {
                if (piece == failing)
                    throw std::runtime_error("piece " + std::to_string(piece) + " failed");
            };
            shared.setPrepare(kPieces, prepare);
            try {
                pool.parallelFor(64, 1, [&](std::size_t, std::size_t) { shared.ready(); });
                ADD_FAILURE() << "the loop did not throw";
            } catch (const std::runtime_error &error) {
                EXPECT_EQ(std::string(error.what()), "piece " + std::to_string(failing) + " failed");
            }

            const QuantInput got = shared.reset(kernels, x.data(), nullptr, 0.0f, nullptr, kCols, kGroup, threads);
            shared.setPrepare(kPieces, [](int) {});
            pool.parallelFor(64, 1, [&](std::size_t, std::size_t) { shared.ready(); });
            EXPECT_TRUE(std::equal(got.q8, got.q8 + kCols, expected.q8));
            EXPECT_TRUE(std::equal(got.q8Scales, got.q8Scales + kCols / kGroup, expected.q8Scales));
        }
    }
}

TEST(SharedRowInput, RowsThatDoNotSplitIntoGroupsAreRefused)
{
    EXPECT_FALSE(SharedRowInput::fits(96, 0));   // unquantized weights
    EXPECT_FALSE(SharedRowInput::fits(100, 32)); // not whole groups
    EXPECT_FALSE(SharedRowInput::fits(0, 32));
    EXPECT_TRUE(SharedRowInput::fits(96, 32));
}

} // namespace
} // namespace qm::engine
