#include "runtime/engine/thread_pool.h"

#include <algorithm>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace qm::engine {

namespace {

// Waiting first polls (the next loop of a decode step usually follows within microseconds), then
// polls while yielding the core, so that on a busy machine a descheduled thread that holds a
// chunk can run; a worker then sleeps until the next loop.
constexpr int kPollRounds = 2000;
constexpr int kYieldRounds = 2000;

inline void cpuRelax(int round)
{
    if (round < kPollRounds) {
#if defined(__x86_64__) || defined(__i386__)
        _mm_pause();
#endif
    } else {
        std::this_thread::yield();
    }
}

} // namespace

ThreadPool::ThreadPool(int threads)
{
    if (threads <= 0)
        threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    m_workers.reserve(threads - 1);
    for (int i = 1; i < threads; ++i)
        m_workers.emplace_back([this] { workerLoop(); });
}

ThreadPool::~ThreadPool()
{
    m_stop.store(true);
    m_generation.fetch_add(1);
    m_generation.notify_all();
    for (auto &worker : m_workers)
        worker.join();
}

std::shared_ptr<ThreadPool> ThreadPool::shared()
{
    static const std::shared_ptr<ThreadPool> pool = std::make_shared<ThreadPool>();
    return pool;
}

void ThreadPool::runChunks(std::uint32_t epoch)
{
    for (;;) {
        std::uint64_t cursor = m_cursor.load(std::memory_order_acquire);
        if (static_cast<std::uint32_t>(cursor >> 32) != epoch)
            return;
        const std::size_t chunk = static_cast<std::uint32_t>(cursor);
        if (chunk >= m_chunks.load(std::memory_order_acquire))
            return;
        if (!m_cursor.compare_exchange_weak(cursor, cursor + 1, std::memory_order_acq_rel))
            continue;
        const std::size_t count = m_count.load(std::memory_order_relaxed);
        const std::size_t grain = m_grain.load(std::memory_order_relaxed);
        const std::size_t begin = chunk * grain;
        try {
            (*m_fn.load(std::memory_order_relaxed))(begin, std::min(count, begin + grain));
        } catch (...) {
            std::lock_guard lock(m_errorMutex);
            if (!m_error)
                m_error = std::current_exception();
        }
        m_remaining.fetch_sub(1, std::memory_order_acq_rel);
    }
}

void ThreadPool::workerLoop()
{
    std::uint32_t seen = 0;
    for (;;) {
        std::uint32_t now = m_generation.load(std::memory_order_acquire);
        for (int round = 0; now == seen && round < kPollRounds + kYieldRounds; ++round) {
            cpuRelax(round);
            now = m_generation.load(std::memory_order_acquire);
        }
        if (now == seen) {
            m_generation.wait(seen, std::memory_order_acquire);
            continue;
        }
        seen = now;
        if (m_stop.load())
            return;
        runChunks(now);
    }
}

void ThreadPool::parallelFor(std::size_t count, std::size_t grain,
                             FunctionRef<void(std::size_t, std::size_t)> fn)
{
    if (count == 0)
        return;
    grain = std::max<std::size_t>(1, grain);
    if (m_workers.empty() || count <= grain) {
        for (std::size_t begin = 0; begin < count; begin += grain)
            fn(begin, std::min(count, begin + grain));
        return;
    }
    std::lock_guard call(m_callMutex);
    const std::uint32_t epoch = m_generation.load(std::memory_order_relaxed) + 1;
    // Close the last loop's cursor before its fields change: a worker still leaving that loop could
    // otherwise read this loop's chunk count and take one more chunk of the old loop, running it
    // with this loop's fields and taking the remaining count below zero (the caller then waits for ever).
    m_cursor.store((static_cast<std::uint64_t>(epoch) << 32) | 0xFFFFFFFFu, std::memory_order_seq_cst);
    m_fn.store(&fn, std::memory_order_relaxed);
    m_count.store(count, std::memory_order_relaxed);
    m_grain.store(grain, std::memory_order_relaxed);
    const std::size_t chunks = (count + grain - 1) / grain;
    m_chunks.store(chunks, std::memory_order_release);
    m_remaining.store(chunks, std::memory_order_relaxed);
    m_cursor.store(static_cast<std::uint64_t>(epoch) << 32, std::memory_order_release);
    m_generation.store(epoch, std::memory_order_release);
    m_generation.notify_all();
    runChunks(epoch);
    for (int round = 0; m_remaining.load(std::memory_order_acquire) != 0; round = std::min(round + 1, kPollRounds))
        cpuRelax(round);
    std::exception_ptr error;
    {
        std::lock_guard lock(m_errorMutex);
        std::swap(error, m_error);
    }
    if (error)
        std::rethrow_exception(error);
}

} // namespace qm::engine
