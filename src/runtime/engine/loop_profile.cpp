/*
 * Records timings of parallel loops in a fixed array allocated up front, so that recording
 * allocates nothing. Starting a loop claims and resets the next entry, which is later found again
 * by its epoch.
 */
#include "runtime/engine/loop_profile.h"

#include <chrono>

namespace qm::engine {

LoopProfile::LoopProfile(int participants, std::size_t capacity)
    : m_participants(participants)
    , m_loops(capacity)
{
    for (Loop &loop : m_loops)
        loop.threads = std::make_unique<Thread[]>(participants);
}

std::int64_t LoopProfile::now()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

LoopProfile::Loop *LoopProfile::start(std::uint32_t epoch, std::size_t chunks, std::int64_t entered)
{
    const std::size_t index = m_recorded.load(std::memory_order_relaxed);
    if (index == 0)
        m_firstEpoch.store(epoch, std::memory_order_relaxed);
    // Once the array is full, further loops get null and are not counted, so the earliest ones are
    // kept.
    if (index >= m_loops.size())
        return nullptr;
    Loop &loop = m_loops[index];
    loop.entered = entered;
    loop.published = now();
    loop.finished = 0;
    loop.chunks = chunks;
    for (int p = 0; p < m_participants; ++p) {
        Thread &thread = loop.threads[p];
        thread.seen.store(0, std::memory_order_relaxed);
        thread.busyBegin.store(0, std::memory_order_relaxed);
        thread.busyEnd.store(0, std::memory_order_relaxed);
        thread.chunks.store(0, std::memory_order_relaxed);
    }
    loop.threads[0].seen.store(loop.published, std::memory_order_relaxed);
    // The count rises only after the entry is reset; the release order lets a reader that acquires
    // it see those writes.
    m_recorded.store(index + 1, std::memory_order_release);
    return &loop;
}

LoopProfile::Loop *LoopProfile::find(std::uint32_t epoch)
{
    // Assumes epochs rise by one per recorded loop: with first epoch 10, epoch 12 is entry 2.
    const std::size_t index = epoch - m_firstEpoch.load(std::memory_order_relaxed);
    return index < size() ? &m_loops[index] : nullptr;
}

} // namespace qm::engine
