#include "runtime/engine/thread_pool.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace qm::engine {
namespace {

TEST(ThreadPool, EveryIndexRunsExactlyOnce)
{
    for (const int threads : {1, 2, 5}) {
        ThreadPool pool(threads);
        EXPECT_EQ(pool.size(), threads);
        for (const std::size_t count : {0u, 1u, 7u, 64u, 1001u}) {
            for (const std::size_t grain : {1u, 3u, 100u}) {
                std::vector<std::atomic<int>> hits(count);
                pool.parallelFor(count, grain, [&](std::size_t begin, std::size_t end) {
                    EXPECT_LE(end - begin, grain);
                    for (std::size_t i = begin; i < end; ++i)
                        hits[i].fetch_add(1);
                });
                for (std::size_t i = 0; i < count; ++i)
                    ASSERT_EQ(hits[i].load(), 1) << threads << " threads, index " << i << " of " << count;
            }
        }
    }
}

TEST(ThreadPool, ExceptionReachesTheCallerAndPoolStaysUsable)
{
    ThreadPool pool(4);
    EXPECT_THROW(pool.parallelFor(100, 1,
                                  [](std::size_t begin, std::size_t) {
                                      if (begin == 57)
                                          throw std::runtime_error("chunk failed");
                                  }),
                 std::runtime_error);
    std::atomic<int> sum{0};
    pool.parallelFor(10, 1, [&](std::size_t begin, std::size_t) { sum += static_cast<int>(begin); });
    EXPECT_EQ(sum.load(), 45);
}

TEST(ThreadPool, DefaultSizeFollowsTheMachine)
{
    ThreadPool pool;
    EXPECT_EQ(pool.size(), static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
}

} // namespace
} // namespace qm::engine
