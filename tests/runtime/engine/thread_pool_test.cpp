#include "runtime/engine/thread_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>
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

// A thread held up inside a chunk must not hold up the rest of its share: the others take it.
// Chunk 0 (the caller's share) waits until every other chunk is done, which only happens when
// they are taken from under it; a pool that does not steal fails after the time limit instead of
// hanging.
TEST(ThreadPool, OthersTakeTheShareOfAThreadHeldUp)
{
    for (const int threads : {2, 3, 4}) {
        ThreadPool pool(threads);
        constexpr std::size_t count = 40;
        std::atomic<std::size_t> done{0};
        bool sawTheRest = false;
        pool.parallelFor(count, 1, [&](std::size_t begin, std::size_t) {
            if (begin == 0) {
                const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while (done.load() < count - 1 && std::chrono::steady_clock::now() < limit)
                    std::this_thread::yield();
                sawTheRest = done.load() == count - 1;
            }
            done.fetch_add(1);
        });
        EXPECT_TRUE(sawTheRest) << threads << " threads";
        EXPECT_EQ(done.load(), count);
    }
}

TEST(ThreadPool, DefaultSizeFollowsTheMachine)
{
    ThreadPool pool;
    EXPECT_EQ(pool.size(), static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
}

} // namespace
} // namespace qm::engine
