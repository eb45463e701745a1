#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <memory>
#include <vector>

namespace qm::engine {

// Times of a ThreadPool's loops, in steady-clock nanoseconds, for finding where short loops
// lose their time (imbalance, wake-ups, the gaps between loops). Attached to a pool only while
// measuring (ThreadPool::setProfile); the pool writes, the owner reads once the loops are done.
class LoopProfile
{
public:
    struct Thread
    {
        std::atomic<std::int64_t> seen{0};      // the thread noticed the loop (the caller: published)
        std::atomic<std::int64_t> busyBegin{0}; // its first chunk began (0: it ran none)
        std::atomic<std::int64_t> busyEnd{0};   // its last chunk ended
        std::atomic<std::uint32_t> chunks{0};
    };
    struct Loop
    {
        std::int64_t entered = 0;   // the caller began to set the loop up
        std::int64_t published = 0; // the caller made the loop visible to the workers
        std::int64_t finished = 0;  // the caller saw the last chunk done
        std::size_t chunks = 0;
        std::unique_ptr<Thread[]> threads; // one per participant, the caller first
    };

    // Room for `capacity` loops of `participants` threads; later loops are not recorded.
    LoopProfile(int participants, std::size_t capacity);

    int participants() const { return m_participants; }
    // The loops recorded since the last clear(), in order.
    std::size_t size() const { return std::min(m_recorded.load(std::memory_order_acquire), m_loops.size()); }
    const Loop &loop(std::size_t i) const { return m_loops[i]; }
    // Forgets the recorded loops; the next loop is recorded as the first.
    void clear() { m_recorded.store(0, std::memory_order_release); }

    // For the pool: the caller starts the record of a loop whose chunks carry `epoch`
    // (nullptr when full); the threads look their record up by the epoch.
    Loop *start(std::uint32_t epoch, std::size_t chunks, std::int64_t entered);
    Loop *find(std::uint32_t epoch);

    static std::int64_t now();

private:
    int m_participants;
    std::vector<Loop> m_loops;
    std::atomic<std::size_t> m_recorded{0};
    std::atomic<std::uint32_t> m_firstEpoch{0};
};

} // namespace qm::engine
