#include "runtime/engine/model/projection.h"
#include "runtime/engine/model/unit_arrivals.h"
#include "runtime/engine/thread_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace qm::engine {
namespace {

// The chunks cover [0, rows) in order, every participant's share holds the chunks the pool hands
// it first, shares hold nearly equal rows, and each share ends in chunks no longer than half a
// body chunk, so the loop's threads finish close together.
TEST(TaperedRowChunks, CoverTheRowsInSharesThatEndShort)
{
    struct Case
    {
        int rows, participants, body;
    };
    const Case cases[] = {
        {8960, 8, 64},  // 1.5B gate/up on 8 threads
        {8960, 2, 64},
        {18944, 8, 64}, // 7B
        {1000, 3, 24},  // a last share that ends off the 8-row step
        {2368, 7, 64},
        {40, 8, 64},    // fewer rows than a body chunk per share: empty chunks
        {5, 4, 8},
        {64, 1, 64},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.rows << " rows, " << c.participants << " participants, body " << c.body);
        const TaperedRowChunks chunks(c.rows, c.participants, c.body);
        ASSERT_GT(chunks.count(), 0);
        ASSERT_EQ(chunks.count() % c.participants, 0);
        EXPECT_EQ(chunks.first(0), 0);
        EXPECT_EQ(chunks.first(chunks.count()), c.rows);
        for (int i = 0; i < chunks.count(); ++i) {
            const int begin = chunks.first(i);
            const int end = chunks.first(i + 1);
            EXPECT_LE(begin, end) << "chunk " << i;
            EXPECT_LE(end - begin, c.body + 16) << "chunk " << i;
            EXPECT_TRUE(begin % 8 == 0 || begin == c.rows) << "chunk " << i;
        }
        std::vector<int> shareRows;
        for (int p = 0; p < c.participants; ++p) {
            const auto [first, last] = ThreadPool::shareOf(chunks.count(), c.participants, p);
            shareRows.push_back(chunks.first(static_cast<int>(last)) - chunks.first(static_cast<int>(first)));
            // The share's last two chunks: a quarter of a body each at most (rounded to the step).
            for (std::size_t i = last - 2; i < last; ++i)
                EXPECT_LE(chunks.first(static_cast<int>(i) + 1) - chunks.first(static_cast<int>(i)), c.body / 4 + 8)
                    << "share " << p << ", chunk " << i;
        }
        EXPECT_LE(*std::max_element(shareRows.begin(), shareRows.end()) -
                      *std::min_element(shareRows.begin(), shareRows.end()),
                  16);
    }
}

// Every unit is handed on exactly once, by the call that completes it, after all of its
// columns arrived: ranges smaller than a unit, across units, longer than several, a short last
// unit, 1 to 8 threads, the same object over several loops, and a loop that threw part way.
TEST(UnitArrivals, EachUnitIsCompletedOnceWithAllItsColumns)
{
    struct Case
    {
        int cols, unit, range;
    };
    const Case cases[] = {
        {8960, 64, 24}, {8960, 64, 64}, {8960, 64, 200}, {1000, 64, 8}, {700, 256, 600}, {100, 128, 7},
    };
    for (int threads = 1; threads <= 8; ++threads) {
        ThreadPool pool(threads);
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << threads << " threads, " << c.cols << " columns, unit " << c.unit
                                            << ", ranges of " << c.range);
            UnitArrivals arrivals;
            for (int round = 0; round < 3; ++round) {
                const std::size_t calls = (c.cols + c.range - 1) / c.range;
                arrivals.expect(c.cols, c.unit);
                if (round == 1) {
                    // A loop that throws after some ranges arrived: the next expect() starts afresh.
                    EXPECT_THROW(pool.parallelFor(calls, 1,
                                                  [&](std::size_t begin, std::size_t) {
                                                      if (begin % 3 == 1)
                                                          throw std::runtime_error("chunk failed");
                                                      const int first = static_cast<int>(begin) * c.range;
                                                      arrivals.arrived(first, std::min(c.cols, first + c.range),
                                                                       [](int, int) {});
                                                  }),
                                 std::runtime_error);
                    arrivals.expect(c.cols, c.unit);
                }
                std::vector<char> written(c.cols, 0);
                std::vector<int> completed(c.cols, 0);
                std::mutex mutex;
                bool early = false;
                // Ranges in reverse order, so units are completed by their first range too.
                pool.parallelFor(calls, 1, [&](std::size_t begin, std::size_t) {
                    const int first = static_cast<int>(calls - 1 - begin) * c.range;
                    const int last = std::min(c.cols, first + c.range);
                    std::fill(written.begin() + first, written.begin() + last, 1);
                    arrivals.arrived(first, last, [&](int from, int to) {
                        std::lock_guard lock(mutex);
                        EXPECT_EQ(from % c.unit, 0);
                        EXPECT_TRUE(to % c.unit == 0 || to == c.cols);
                        for (int i = from; i < to; ++i) {
                            early |= written[i] == 0;
                            ++completed[i];
                        }
                    });
                });
                arrivals.finished();
                EXPECT_FALSE(early) << "round " << round;
                EXPECT_TRUE(std::all_of(completed.begin(), completed.end(), [](int n) { return n == 1; }))
                    << "round " << round;
            }
        }
    }
}

} // namespace
} // namespace qm::engine
