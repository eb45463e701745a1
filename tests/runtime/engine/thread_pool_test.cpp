#include "runtime/engine/thread_pool.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <span>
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

// Loops of different sizes back to back, as a decode step runs them: a worker still leaving one
// loop must never take a chunk of the next, which ran a chunk twice or left the caller waiting
// for ever on a count gone below zero.
TEST(ThreadPool, BackToBackLoopsOfDifferentSizesEachRunOnce)
{
    ThreadPool pool(static_cast<int>(std::max(4u, std::thread::hardware_concurrency())));
    auto run = std::async(std::launch::async, [&pool] {
        std::vector<std::atomic<int>> hits(64);
        for (int loop = 0; loop < 200000; ++loop) {
            const std::size_t count = loop % 2 == 0 ? 3 : 64;
            pool.parallelFor(count, 1, [&](std::size_t begin, std::size_t end) {
                for (std::size_t i = begin; i < end && i < hits.size(); ++i)
                    hits[i].fetch_add(1, std::memory_order_relaxed);
            });
            for (std::size_t i = 0; i < count; ++i) {
                if (hits[i].exchange(0) != 1)
                    return loop;
            }
        }
        return -1;
    });
    if (run.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
        ADD_FAILURE() << "a loop never ended";
        std::_Exit(EXIT_FAILURE); // the waiting caller cannot be joined
    }
    EXPECT_EQ(run.get(), -1) << "a chunk ran twice or not at all in that loop";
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

// A failure is reported by the loop it happened in, once: the loops after it end normally, and a
// later failure, in the caller's share or another's, is reported again.
TEST(ThreadPool, EachFailingLoopThrowsAndOnlyThatLoop)
{
    for (const int threads : {2, 5, 8}) {
        ThreadPool pool(threads);
        for (const std::size_t failing : {std::size_t{0}, std::size_t{63}, std::size_t{17}}) {
            EXPECT_THROW(pool.parallelFor(64, 1,
                                          [&](std::size_t begin, std::size_t) {
                                              if (begin == failing)
                                                  throw std::runtime_error("chunk failed");
                                          }),
                         std::runtime_error)
                << threads << " threads, chunk " << failing;
            for (int loop = 0; loop < 3; ++loop) {
                std::atomic<int> chunks{0};
                EXPECT_NO_THROW(pool.parallelFor(64, 1, [&](std::size_t, std::size_t) { ++chunks; }))
                    << threads << " threads, loop " << loop << " after chunk " << failing << " failed";
                EXPECT_EQ(chunks.load(), 64);
            }
        }
    }
}

// A thread held up inside a chunk must not hold up the rest of its share: the others take it.
// Chunk 0 (the caller's share) waits until every other chunk is done, which only happens when
// they are taken from under it; a pool that does not steal fails after the time limit instead of
// hanging.
// With read-ahead ranges set, the held-up caller must still find its share taken, and the loops
// after it must run.
TEST(ThreadPool, OthersTakeTheShareOfAThreadHeldUp)
{
    const std::vector<char> memory(1 << 20);
    const ThreadPool::ReadAhead range{memory.data(), memory.size()};
    for (const bool readAhead : {false, true}) {
        for (const int threads : {2, 3, 4}) {
            ThreadPool pool(threads);
            for (int p = 0; readAhead && p < threads; ++p)
                pool.setReadAhead(p, std::span(&range, 1));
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
            EXPECT_TRUE(sawTheRest) << threads << " threads, read-ahead " << readAhead;
            EXPECT_EQ(done.load(), count);
            std::atomic<std::size_t> after{0};
            pool.parallelFor(count, 1, [&](std::size_t, std::size_t) { after.fetch_add(1); });
            EXPECT_EQ(after.load(), count) << threads << " threads, read-ahead " << readAhead;
        }
    }
}

// Shares cover every chunk once, in order, sizes within one of each other, and the caller's is
// never empty (it starts working at once).
TEST(ThreadPool, SharesCoverEveryChunkEvenly)
{
    for (int participants = 1; participants <= 8; ++participants) {
        for (const std::size_t chunks : {0u, 1u, 3u, 7u, 8u, 9u, 64u, 1001u}) {
            std::size_t next = 0;
            std::size_t smallest = chunks;
            std::size_t largest = 0;
            for (int p = 0; p < participants; ++p) {
                const auto [first, last] = ThreadPool::shareOf(chunks, participants, p);
                ASSERT_EQ(first, next) << participants << " participants, " << chunks << " chunks, share " << p;
                ASSERT_LE(first, last);
                smallest = std::min(smallest, last - first);
                largest = std::max(largest, last - first);
                next = last;
            }
            EXPECT_EQ(next, chunks) << participants << " participants";
            EXPECT_LE(largest - smallest, 1u) << participants << " participants, " << chunks << " chunks";
            if (chunks > 0) {
                const auto [first, last] = ThreadPool::shareOf(chunks, participants, 0);
                EXPECT_LT(first, last) << participants << " participants, " << chunks << " chunks";
            }
        }
    }
}

// Read-ahead ranges are only hints: ranges over unmapped memory, null, more ranges than a slot
// holds, or set for a participant the pool does not have must neither fault nor change a loop,
// whether set for the loop after the next or the one after that, or for both.
TEST(ThreadPool, ReadAheadOfAnyAddressLeavesLoopsExact)
{
    constexpr std::size_t kBytes = 1 << 20;
    void *mapped = mmap(nullptr, kBytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    ASSERT_EQ(munmap(mapped, kBytes), 0); // now unmapped
    std::vector<ThreadPool::ReadAhead> ranges(ThreadPool::kMaxReadAheads + 3, {mapped, kBytes});
    ranges[1] = {nullptr, kBytes};
    const std::vector<ThreadPool::ReadAhead> later(2, {mapped, kBytes});
    for (const int threads : {1, 2, 5, 8}) {
        ThreadPool pool(threads);
        std::vector<std::atomic<int>> hits(97);
        for (int loop = 0; loop < 500; ++loop) {
            for (int p = -1; p <= threads && loop % 5 != 1; ++p)
                pool.setReadAhead(p, ranges);
            if (loop % 2 == 0) {
                ThreadPool::LaterReadAhead twoAhead(pool);
                for (int p = -1; p <= threads; ++p)
                    pool.setReadAhead(p, later);
            }
            const std::size_t count = loop % 3 == 0 ? 5 : hits.size();
            pool.parallelFor(count, 1 + loop % 4, [&](std::size_t begin, std::size_t end) {
                for (std::size_t i = begin; i < end; ++i)
                    hits[i].fetch_add(1, std::memory_order_relaxed);
            });
            for (std::size_t i = 0; i < count; ++i)
                ASSERT_EQ(hits[i].exchange(0), 1) << threads << " threads, loop " << loop << ", index " << i;
        }
        // What a participant reads first in the loop after the next; the later ranges stay apart.
        EXPECT_EQ(pool.readAheadOf(threads - 1).size(), static_cast<std::size_t>(ThreadPool::kMaxReadAheads));
        EXPECT_TRUE(pool.readAheadOf(threads).empty());
    }
}

// A LaterReadAhead sends setReadAhead two loops ahead only while it lives, nested ones included.
TEST(ThreadPool, LaterReadAheadEndsWithItsScope)
{
    ThreadPool pool(3);
    const char memory[3] = {};
    const ThreadPool::ReadAhead first{memory, 1};
    const ThreadPool::ReadAhead second{memory + 1, 1};
    const ThreadPool::ReadAhead third{memory + 2, 1};
    pool.setReadAhead(1, std::span(&first, 1));
    {
        ThreadPool::LaterReadAhead later(pool);
        pool.setReadAhead(1, std::span(&second, 1));
        {
            ThreadPool::LaterReadAhead nested(pool);
            pool.setReadAhead(1, std::span(&second, 1));
        }
        pool.setReadAhead(1, std::span(&second, 1));
    }
    ASSERT_EQ(pool.readAheadOf(1).size(), 1u);
    EXPECT_EQ(pool.readAheadOf(1).front().data, memory);
    pool.setReadAhead(1, std::span(&third, 1));
    ASSERT_EQ(pool.readAheadOf(1).size(), 1u);
    EXPECT_EQ(pool.readAheadOf(1).front().data, memory + 2);
}

// The caller's work set for the next loop runs once, on the calling thread, whether that loop
// runs on every thread or on the caller alone, and finish() runs it when no loop did; it never
// reaches a loop after its scope, and an error it throws reaches the caller once every chunk of
// the loop is done.
TEST(ThreadPool, CallerWorkRunsOnceWithTheNextLoop)
{
    struct Case
    {
        std::size_t count, grain; // 0: no loop
    };
    const Case cases[] = {{64, 1}, {4, 8}, {0, 1}};
    for (const int threads : {1, 4}) {
        ThreadPool pool(threads);
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << threads << " threads, " << c.count << " items in chunks of " << c.grain);
            int runs = 0;
            std::thread::id ranOn;
            std::atomic<std::size_t> items{0};
            const auto count = [&](std::size_t begin, std::size_t end) { items += end - begin; };
            const auto record = [&] {
                ++runs;
                ranOn = std::this_thread::get_id();
            };
            {
                ThreadPool::CallerWork work(pool, record);
                pool.parallelFor(c.count, c.grain, count);
                work.finish();
                pool.parallelFor(c.count, c.grain, count);
            }
            EXPECT_EQ(runs, 1);
            EXPECT_EQ(ranOn, std::this_thread::get_id());
            EXPECT_EQ(items.load(), 2 * c.count);
        }

        int stale = 0;
        const auto countStale = [&] { ++stale; };
        {
            ThreadPool::CallerWork unused(pool, countStale);
        }
        pool.parallelFor(64, 1, [](std::size_t, std::size_t) {});
        EXPECT_EQ(stale, 0) << "work left by a scope that ended";

        std::atomic<int> chunks{0};
        const auto fail = [] { throw std::runtime_error("work failed"); };
        ThreadPool::CallerWork failing(pool, fail);
        EXPECT_THROW(pool.parallelFor(64, 1, [&](std::size_t, std::size_t) { ++chunks; }), std::runtime_error);
        EXPECT_EQ(chunks.load(), 64);
    }
}

TEST(ThreadPool, DefaultSizeFollowsTheMachine)
{
    ThreadPool pool;
    EXPECT_EQ(pool.size(), static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
}

} // namespace
} // namespace qm::engine
