#pragma once

#include "runtime/engine/function_ref.h"
#include "runtime/engine/loop_profile.h"

#include <atomic>
#include <cstdint>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

namespace qm::engine {

// One round of a busy wait: polls at first, then yields the core, so that on a busy machine a
// descheduled thread holding the work being waited for can run.
void waitRound(int round);

// A fixed set of worker threads that run data-parallel loops together with the calling thread.
// Workers spin briefly between loops (decode runs hundreds of short loops per token) and then
// sleep. Each thread first works through its own contiguous share of a loop's chunks and then
// takes chunks from the others' shares, so a thread held up by the system delays little and the
// threads rarely touch the same counter. Calls from several threads are serialised.
class ThreadPool
{
public:
    // threads = total threads working on a loop, the caller included; 0 = one per hardware thread.
    explicit ThreadPool(int threads = 0);
    ~ThreadPool();
    ThreadPool(const ThreadPool &) = delete;
    ThreadPool &operator=(const ThreadPool &) = delete;

    // Threads that work on a loop, the caller included.
    int size() const { return static_cast<int>(m_workers.size()) + 1; }

    // Calls fn(begin, end) over [0, count) in chunks of `grain` items (the last may be shorter)
    // on every thread, and returns when all chunks are done. The first exception thrown by fn is
    // rethrown here after the loop has finished.
    void parallelFor(std::size_t count, std::size_t grain, FunctionRef<void(std::size_t, std::size_t)> fn);

    // While alive, the next parallelFor runs `work` on the calling thread once the caller has no
    // chunk of it left to take, instead of waiting idle for the other threads' last chunks: for
    // the caller's preparation of the loops after that one (their read-ahead), which must touch
    // nothing the loop uses. A loop the caller runs alone runs it after its chunks; an error it
    // throws is rethrown once the loop has finished. finish() runs it if no loop has taken it.
    // Made by the thread that calls the next parallelFor; `work` is kept by reference (an lvalue,
    // so no temporary dies before the loop).
    class CallerWork
    {
    public:
        template<class F>
        CallerWork(ThreadPool &pool, F &work) : m_pool(pool)
        {
            pool.m_callerWork.emplace(FunctionRef<void()>(work));
        }
        ~CallerWork() { m_pool.m_callerWork.reset(); }
        CallerWork(const CallerWork &) = delete;
        CallerWork &operator=(const CallerWork &) = delete;
        void finish();

    private:
        ThreadPool &m_pool;
    };

    // The process-wide pool, sized to the machine, created on first use.
    static std::shared_ptr<ThreadPool> shared();

    // The chunks [first, last) that `participant` owns of a loop of `chunks` chunks and takes
    // first (participant 0 is the caller). Others take from it only once their own are done.
    static std::pair<std::size_t, std::size_t> shareOf(std::size_t chunks, int participants, int participant);

    // Memory a participant will read first in a later loop.
    struct ReadAhead
    {
        const void *data = nullptr;
        std::size_t bytes = 0;
    };
    static constexpr int kMaxReadAheads = 12;
    // What the caller should give one participant at most: about a quarter of a core's L2.
    static constexpr std::size_t kReadAheadBytes = 128 * 1024;

    // Sets what `participant` reads first in the loop after the next parallelFor (up to
    // kMaxReadAheads ranges, kReadAheadBytes in all are used), or in the loop after that one while
    // a LaterReadAhead is alive. Once that thread's chunks of the next loop are done, it prefetches
    // the ranges of the loop after it and then of the one after that, while the others finish, so
    // the time a short loop's end leaves idle turns into reads the loops after it need anyway.
    // Only hints: the addresses are never dereferenced, and a later call replaces them. The ranges
    // are kept in the caller's own memory and handed to the threads once the next loop has been
    // published, so no stores into lines the threads read sit between two loops.
    void setReadAhead(int participant, std::span<const ReadAhead> ranges);
    // While alive, setReadAhead sets what a participant reads first two loops after the next
    // parallelFor: its threads then read it ahead at the end of the loop before, too.
    class LaterReadAhead
    {
    public:
        explicit LaterReadAhead(ThreadPool &pool)
            : m_pool(pool), m_depth(pool.m_readAheadDepth.exchange(1, std::memory_order_relaxed))
        {
        }
        ~LaterReadAhead() { m_pool.m_readAheadDepth.store(m_depth, std::memory_order_relaxed); }
        LaterReadAhead(const LaterReadAhead &) = delete;
        LaterReadAhead &operator=(const LaterReadAhead &) = delete;

    private:
        ThreadPool &m_pool;
        int m_depth;
    };
    // Read-ahead is on by default; off, setReadAhead is ignored (for measuring what it gives).
    void setReadAheadEnabled(bool enabled) { m_readAheadEnabled.store(enabled, std::memory_order_relaxed); }
    bool readAheadEnabled() const { return m_readAheadEnabled.load(std::memory_order_relaxed); }
    // The ranges last set for `participant` (for the loop after the next one).
    std::vector<ReadAhead> readAheadOf(int participant) const;

    // Records the times of the following loops into `profile` (nullptr: stop). Called by the
    // thread that runs the loops, between them; the profile must outlive its use.
    void setProfile(LoopProfile *profile) { m_profile.store(profile, std::memory_order_release); }

private:
    // One participant's share of a loop: chunks [next, end), claimed from the front by the owner
    // and, once their own share is done, by the others. `next` carries the loop's epoch in its
    // upper half, so a thread that joins late never claims a chunk of a later loop.
    struct alignas(64) Share
    {
        std::atomic<std::uint64_t> next{0}; // epoch << 32 | next chunk
        std::atomic<std::uint32_t> end{0};
    };

    // The ranges a participant reads first in loop `target`, as the threads read them.
    struct alignas(64) ReadAheadSlot
    {
        std::atomic<std::uint32_t> target{0}; // 0: none; written last
        std::atomic<int> count{0};
        std::atomic<const std::byte *> data[kMaxReadAheads] = {};
        std::atomic<std::size_t> bytes[kMaxReadAheads] = {};
    };
    // Ranges set between two loops, in the caller's own memory until the next loop is published
    // (atomic only because callers on several threads may set them).
    struct StagedReadAhead
    {
        std::atomic<const void *> data[kMaxReadAheads] = {};
        std::atomic<std::size_t> bytes[kMaxReadAheads] = {};
        std::atomic<int> count{0};
    };
    // How many loops ahead the sets reach: the loop after the next, and the one after that.
    static constexpr int kReadAheadDepths = 2;
    // Slots by target loop: those of the next two loops are read while the third is written.
    static constexpr int kReadAheadSets = kReadAheadDepths + 1;

    ReadAheadSlot &slotFor(std::uint32_t target, int participant) const
    {
        return m_readAheads[(target % kReadAheadSets) * static_cast<std::size_t>(size()) + participant];
    }
    // Hands the staged ranges to the threads: loop `epoch` has just been published.
    void publishReadAheads(std::uint32_t epoch);
    void workerLoop(int participant);
    // Prefetches participant's ranges of the loops after `epoch` until they are done or stop() says so.
    template<class Stop>
    void readAhead(int participant, std::uint32_t epoch, Stop stop);
    template<class Stop>
    bool readAheadSlot(const ReadAheadSlot &slot, std::uint32_t target, Stop stop);
    void runChunks(int participant, std::uint32_t epoch, std::int64_t seen);
    bool claim(Share &share, std::uint32_t epoch, std::uint32_t &chunk);

    // Fields are grouped by who writes them, so that the caller's writes between two loops touch
    // few lines the spinning workers read: each such line costs a transfer from another core.
    // Set up once, then only read.
    std::vector<std::thread> m_workers;
    std::unique_ptr<Share[]> m_shares; // one per participant, the caller first
    std::unique_ptr<ReadAheadSlot[]> m_readAheads; // kReadAheadSets per participant
    std::atomic<bool> m_readAheadEnabled{true};
    std::atomic<bool> m_stop{false};
    std::atomic<LoopProfile *> m_profile{nullptr};

    // The caller's own.
    alignas(64) std::unique_ptr<StagedReadAhead[]> m_staged; // kReadAheadDepths per participant
    std::atomic<bool> m_stagedSet[kReadAheadDepths] = {}; // set since the last loop began, by depth
    std::atomic<int> m_readAheadDepth{0}; // where setReadAhead stages (LaterReadAhead)
    std::optional<FunctionRef<void()>> m_callerWork; // for the next parallelFor
    std::mutex m_callMutex; // serialises parallelFor callers

    // The current loop, written by the caller before it publishes the loop's epoch in the shares.
    // The caller waits only for chunks actually claimed, never for a worker that has not woken.
    alignas(64) std::atomic<const FunctionRef<void(std::size_t, std::size_t)> *> m_fn{nullptr};
    std::atomic<std::size_t> m_count{0};
    std::atomic<std::size_t> m_grain{1};
    alignas(64) std::atomic<std::size_t> m_remaining{0}; // chunks not finished
    alignas(64) std::atomic<std::uint32_t> m_generation{0}; // the latest epoch; workers wait on it
    std::atomic<int> m_sleepers{0}; // workers asleep (or about to sleep) on m_generation
    // A chunk threw: the caller looks at this flag after every loop and takes the mutex only when
    // it is set (locking it after every loop took the line the workers spin on).
    alignas(64) std::atomic<bool> m_failed{false};
    std::mutex m_errorMutex;
    std::exception_ptr m_error; // guarded by m_errorMutex
};

} // namespace qm::engine
