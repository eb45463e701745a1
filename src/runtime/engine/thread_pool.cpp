#include "runtime/engine/thread_pool.h"

#include <algorithm>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace qm::engine {

namespace {

// About 50 microseconds of polling before a worker sleeps.
constexpr int kSpinRounds = 20000;

inline void cpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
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

void ThreadPool::runChunks()
{
    for (;;) {
        const std::size_t begin = m_next.fetch_add(m_grain);
        if (begin >= m_count)
            return;
        try {
            (*m_fn)(begin, std::min(m_count, begin + m_grain));
        } catch (...) {
            std::lock_guard lock(m_errorMutex);
            if (!m_error)
                m_error = std::current_exception();
        }
    }
}

void ThreadPool::workerLoop()
{
    std::uint64_t seen = 0;
    for (;;) {
        std::uint64_t now = m_generation.load(std::memory_order_acquire);
        for (int spin = 0; now == seen && spin < kSpinRounds; ++spin) {
            cpuRelax();
            now = m_generation.load(std::memory_order_acquire);
        }
        if (now == seen) {
            m_generation.wait(seen, std::memory_order_acquire);
            continue;
        }
        seen = now;
        if (m_stop.load())
            return;
        runChunks();
        m_busy.fetch_sub(1, std::memory_order_acq_rel);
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
    m_fn = &fn;
    m_count = count;
    m_grain = grain;
    m_next.store(0, std::memory_order_relaxed);
    m_busy.store(static_cast<int>(m_workers.size()), std::memory_order_relaxed);
    m_generation.fetch_add(1, std::memory_order_acq_rel);
    m_generation.notify_all();
    runChunks();
    while (m_busy.load(std::memory_order_acquire) != 0)
        cpuRelax();
    m_fn = nullptr;
    std::exception_ptr error;
    {
        std::lock_guard lock(m_errorMutex);
        std::swap(error, m_error);
    }
    if (error)
        std::rethrow_exception(error);
}

} // namespace qm::engine
