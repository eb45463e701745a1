/*
 * Runs loops over an index range in chunks on the calling thread, participant 0, and the workers.
 * parallelFor() stores the loop and its shares, then raises m_generation, whose value is the
 * loop's epoch; threads claim chunks from their own share, then from the others', and the caller
 * returns once m_remaining is zero. The epoch in each share's counter keeps a late thread out of a
 * newer loop. Ranges staged with setReadAhead() are published at the next threaded loop and
 * prefetched by threads that have run out of chunks.
 */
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

// Rounds 0 to 1999 stay on the core and later ones give it up, so callers count rounds up from 0
// for each new wait.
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

void waitRound(int round)
{
    cpuRelax(std::min(round, kPollRounds));
}

ThreadPool::ThreadPool(int threads)
{
    // hardware_concurrency() may return 0 when the number is unknown, and at least the caller must
    // take part.
    if (threads <= 0)
        threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    // These arrays have to exist before the first worker starts, as the workers index them without
    // a check.
    m_shares = std::make_unique<Share[]>(threads);
    m_readAheads = std::make_unique<ReadAheadSlot[]>(static_cast<std::size_t>(threads) * kReadAheadSets);
    m_staged = std::make_unique<StagedReadAhead[]>(static_cast<std::size_t>(threads) * kReadAheadDepths);
    m_workers.reserve(threads - 1);
    // Index 0 is left to the thread that calls parallelFor(), so a pool of one thread starts no
    // workers.
    for (int i = 1; i < threads; ++i)
        m_workers.emplace_back([this, i] { workerLoop(i); });
}

// The stop flag is set before the generation changes: a worker that sees the new value also sees
// the flag and leaves without looking for chunks. The change itself is what wakes the sleepers.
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

std::pair<std::size_t, std::size_t> ThreadPool::shareOf(std::size_t chunks, int participants, int participant)
{
    // Contiguous shares, the first ones rounded up so that the caller always has work.
    const auto p = static_cast<std::size_t>(participant);
    // With 10 chunks and 4 participants the shares are 0-3, 3-5, 5-8 and 8-10, ends excluded. Each
    // end uses the formula of the next start, so no chunk is lost or given twice; with fewer
    // chunks than participants some shares are empty.
    const auto n = static_cast<std::size_t>(std::max(1, participants));
    return {(chunks * p + n - 1) / n, (chunks * (p + 1) + n - 1) / n};
}

// Only stages the ranges, replacing what this participant had at the current depth; they take
// effect when a threaded loop publishes them. Ranges beyond kMaxReadAheads are dropped.
void ThreadPool::setReadAhead(int participant, std::span<const ReadAhead> ranges)
{
    if (participant < 0 || participant >= size() || !readAheadEnabled())
        return;
    const int depth = m_readAheadDepth.load(std::memory_order_relaxed);
    StagedReadAhead &staged = m_staged[depth * static_cast<std::size_t>(size()) + participant];
    const int count = static_cast<int>(std::min<std::size_t>(ranges.size(), kMaxReadAheads));
    for (int i = 0; i < count; ++i) {
        staged.data[i].store(ranges[i].data, std::memory_order_relaxed);
        staged.bytes[i].store(ranges[i].bytes, std::memory_order_relaxed);
    }
    staged.count.store(count, std::memory_order_relaxed);
    // The flag covers a whole depth, so publishing it sends the staged ranges of all participants,
    // also of those that have not changed since the last time.
    m_stagedSet[depth].store(true, std::memory_order_relaxed);
}

std::vector<ThreadPool::ReadAhead> ThreadPool::readAheadOf(int participant) const
{
    if (participant < 0 || participant >= size())
        return {};
    // The first block of m_staged is depth 0, so this reports what is staged for the very next
    // loop.
    const StagedReadAhead &staged = m_staged[participant];
    std::vector<ReadAhead> ranges(staged.count.load(std::memory_order_relaxed));
    for (std::size_t i = 0; i < ranges.size(); ++i)
        ranges[i] = {staged.data[i].load(std::memory_order_relaxed), staged.bytes[i].load(std::memory_order_relaxed)};
    return ranges;
}

void ThreadPool::publishReadAheads(std::uint32_t epoch)
{
    const int participants = size();
    for (int depth = 0; depth < kReadAheadDepths; ++depth) {
        // Clearing the flag while reading it publishes a staging once.
        if (!m_stagedSet[depth].exchange(false, std::memory_order_relaxed))
            continue;
        // During epoch 7, depth 0 is meant for loop 8.
        const std::uint32_t target = epoch + 1 + depth;
        for (int p = 0; p < participants; ++p) {
            const StagedReadAhead &staged = m_staged[depth * static_cast<std::size_t>(participants) + p];
            ReadAheadSlot &slot = slotFor(target, p);
            // Threads that see the old target skip the slot; a torn range only prefetches
            // addresses nobody needs, and prefetching never faults.
            const int count = staged.count.load(std::memory_order_relaxed);
            // The target is cleared before the ranges change and set with release order after
            // them, so a thread that acquires the new target sees the ranges that belong to it.
            slot.target.store(0, std::memory_order_relaxed);
            for (int i = 0; i < count; ++i) {
                slot.data[i].store(static_cast<const std::byte *>(staged.data[i].load(std::memory_order_relaxed)),
                                   std::memory_order_relaxed);
                slot.bytes[i].store(staged.bytes[i].load(std::memory_order_relaxed), std::memory_order_relaxed);
            }
            slot.count.store(count, std::memory_order_relaxed);
            slot.target.store(target, std::memory_order_release);
        }
    }
}

// Prefetches one slot's ranges. False means that stop() asked to end; a slot meant for another
// loop gives true, so that the caller goes on to the next depth.
template<class Stop>
bool ThreadPool::readAheadSlot(const ReadAheadSlot &slot, std::uint32_t target, Stop stop)
{
    constexpr std::size_t kLine = 64;
    constexpr std::size_t kStride = 4096; // stop() is asked this often
    if (slot.target.load(std::memory_order_acquire) != target)
        return true;
    const int count = std::min(slot.count.load(std::memory_order_relaxed), kMaxReadAheads);
    // One budget serves the whole slot, so earlier ranges use it up first and the last one may be
    // cut short.
    std::size_t budget = kReadAheadBytes;
    for (int i = 0; i < count && budget > 0; ++i) {
        const std::byte *data = slot.data[i].load(std::memory_order_relaxed);
        const std::size_t bytes = std::min(budget, slot.bytes[i].load(std::memory_order_relaxed));
        if (!data)
            continue;
        budget -= bytes;
        for (std::size_t offset = 0; offset < bytes; offset += kLine) {
            // With lines of 64 bytes this asks once per 64 prefetches, and at the start of each
            // range.
            if (offset % kStride == 0 && stop())
                return false;
            __builtin_prefetch(data + offset, 0, 2);
        }
    }
    return true;
}

template<class Stop>
void ThreadPool::readAhead(int participant, std::uint32_t epoch, Stop stop)
{
    for (int depth = 0; depth < kReadAheadDepths; ++depth) {
        // The nearest loop comes first, since the time for prefetching may end at any moment.
        const std::uint32_t target = epoch + 1 + depth;
        if (!readAheadSlot(slotFor(target, participant), target, stop))
            return;
    }
}

// Takes the next chunk of a share, or returns false when the share is used up or belongs to
// another epoch. The counter holds the epoch in its upper 32 bits and the chunk in the lower 32,
// so one compare-and-swap checks both: epoch 5 at chunk 3 is 5 * 2^32 + 3.
bool ThreadPool::claim(Share &share, std::uint32_t epoch, std::uint32_t &chunk)
{
    std::uint64_t next = share.next.load(std::memory_order_acquire);
    for (;;) {
        if (static_cast<std::uint32_t>(next >> 32) != epoch)
            return false;
        chunk = static_cast<std::uint32_t>(next);
        if (chunk >= share.end.load(std::memory_order_acquire))
            return false;
        // A failed exchange reloads next, so the epoch and the end are checked again before
        // another try.
        if (share.next.compare_exchange_weak(next, next + 1, std::memory_order_acq_rel))
            return true;
    }
}

void ThreadPool::runChunks(int participant, std::uint32_t epoch, std::int64_t seen)
{
    LoopProfile *profile = m_profile.load(std::memory_order_acquire);
    LoopProfile::Thread *times = nullptr;
    if (profile) {
        if (LoopProfile::Loop *loop = profile->find(epoch)) {
            times = &loop->threads[participant];
            if (participant != 0)
                times->seen.store(seen, std::memory_order_relaxed);
        }
    }
    const int participants = size();
    // Relaxed loads suffice because these were stored before the generation that the worker
    // acquired. A worker that arrives late may read a newer loop's values, but its claims then
    // fail and fn is not called.
    const std::size_t count = m_count.load(std::memory_order_relaxed);
    const std::size_t grain = m_grain.load(std::memory_order_relaxed);
    const auto &fn = *m_fn.load(std::memory_order_relaxed);
    std::size_t done = 0;
    // The own share first, then the others' in turn.
    for (int i = 0; i < participants; ++i) {
        // Participant 2 of 4 visits shares 2, 3, 0 and 1, so threads that finish early start
        // helping in different places.
        Share &share = m_shares[(participant + i) % participants];
        std::uint32_t chunk = 0;
        while (claim(share, epoch, chunk)) {
            if (times && done == 0)
                times->busyBegin.store(LoopProfile::now(), std::memory_order_relaxed);
            const std::size_t begin = static_cast<std::size_t>(chunk) * grain;
            try {
                fn(begin, std::min(count, begin + grain));
            } catch (...) {
                // An exception leaving a worker would end the process, so the first one is kept
                // for the caller. The chunk still counts as done; otherwise the caller would wait
                // forever.
                std::lock_guard lock(m_errorMutex);
                if (!m_error)
                    m_error = std::current_exception();
                m_failed.store(true, std::memory_order_relaxed);
            }
            ++done;
        }
    }
    if (times && done > 0) {
        times->busyEnd.store(LoopProfile::now(), std::memory_order_relaxed);
        times->chunks.store(static_cast<std::uint32_t>(done), std::memory_order_relaxed);
    }
    // One subtraction covers all chunks of this thread, and its release order makes their writes
    // visible to the caller. Once the count is zero the caller may return and fn may be gone, so
    // nothing after this may use it.
    if (done > 0)
        m_remaining.fetch_sub(done, std::memory_order_acq_rel);
}

void ThreadPool::workerLoop(int participant)
{
    std::uint32_t seen = 0;
    for (;;) {
        std::uint32_t now = m_generation.load(std::memory_order_acquire);
        for (int round = 0; now == seen && round < kPollRounds + kYieldRounds; ++round) {
            cpuRelax(round);
            now = m_generation.load(std::memory_order_acquire);
        }
        if (now == seen) {
            // The caller notifies only when someone sleeps: announce it, then look once more.
            m_sleepers.fetch_add(1);
            // These operations and the caller's store of the generation and load of m_sleepers are
            // sequentially consistent: either this thread sees the new loop or the caller sees the
            // sleeper. Weaker orders could lose the wake-up.
            if (m_generation.load() == seen)
                m_generation.wait(seen);
            m_sleepers.fetch_sub(1);
            continue;
        }
        seen = now;
        // The destructor's change of generation is not a loop, so this test comes before any chunk
        // is looked for.
        if (m_stop.load())
            return;
        runChunks(participant, now, m_profile.load(std::memory_order_relaxed) ? LoopProfile::now() : 0);
        // Prefetching gives way as soon as another loop starts.
        if (m_readAheadEnabled.load(std::memory_order_relaxed))
            readAhead(participant, now, [&] { return m_generation.load(std::memory_order_relaxed) != now; });
    }
}

void ThreadPool::CallerWork::finish()
{
    if (!m_pool.m_callerWork)
        return;
    // Does nothing if a loop has already taken the work. The copy is made and the slot cleared
    // before the call, so the work cannot be started a second time from inside itself.
    const FunctionRef<void()> work = *m_pool.m_callerWork;
    m_pool.m_callerWork.reset();
    work();
}

void ThreadPool::parallelFor(std::size_t count, std::size_t grain,
                             FunctionRef<void(std::size_t, std::size_t)> fn)
{
    // An empty loop leaves the caller's work in place for a later loop or for finish().
    if (count == 0)
        return;
    LoopProfile *profile = m_profile.load(std::memory_order_relaxed);
    const std::int64_t entered = profile ? LoopProfile::now() : 0;
    grain = std::max<std::size_t>(1, grain);
    std::optional<FunctionRef<void()>> callerWork;
    // Taken out before any chunk runs, so a loop started from within a chunk does not find it.
    callerWork.swap(m_callerWork);
    // A single chunk or a pool without workers runs right here, without the lock or a new epoch;
    // staged read-aheads therefore wait for the next threaded loop.
    if (m_workers.empty() || count <= grain) {
        for (std::size_t begin = 0; begin < count; begin += grain)
            fn(begin, std::min(count, begin + grain));
        if (callerWork)
            (*callerWork)();
        return;
    }
    // The shares and counters serve one loop at a time. A chunk must not start another threaded
    // loop on this pool: it would wait for this lock while the caller waits for that chunk.
    std::lock_guard call(m_callMutex);
    const std::uint32_t epoch = m_generation.load(std::memory_order_relaxed) + 1;
    m_fn.store(&fn, std::memory_order_relaxed);
    m_count.store(count, std::memory_order_relaxed);
    m_grain.store(grain, std::memory_order_relaxed);
    // Rounded up: 10 items with a grain of 4 make 3 chunks, the last with 2 items.
    const std::size_t chunks = (count + grain - 1) / grain;
    m_remaining.store(chunks, std::memory_order_relaxed);
    // Each share is closed under the new epoch before its end moves: a worker still leaving the
    // last loop holds the old epoch, so its claim can no longer succeed against the new end.
    const int participants = size();
    constexpr std::uint32_t kClosed = 0xFFFFFFFFu;
    for (int p = 0; p < participants; ++p)
        m_shares[p].next.store(static_cast<std::uint64_t>(epoch) << 32 | kClosed, std::memory_order_release);
    for (int p = 0; p < participants; ++p) {
        const auto [first, last] = shareOf(chunks, participants, p);
        // The end is stored before the share opens, so a thread that sees the opened counter also
        // sees the matching end.
        m_shares[p].end.store(static_cast<std::uint32_t>(last), std::memory_order_release);
        m_shares[p].next.store(static_cast<std::uint64_t>(epoch) << 32 | static_cast<std::uint32_t>(first),
                               std::memory_order_release);
    }
    // The record is started before the generation changes, so that workers can find it by epoch.
    LoopProfile::Loop *times = profile ? profile->start(epoch, chunks, entered) : nullptr;
    // Makes everything stored above visible to the workers and starts them.
    m_generation.store(epoch);
    if (m_sleepers.load() > 0)
        m_generation.notify_all();
    // Read-aheads set before this loop are for the ones after it.
    publishReadAheads(epoch);
    runChunks(0, epoch, 0);
    // The caller's own preparation of later loops fills its wait for the others' last chunks.
    std::exception_ptr callerError;
    if (callerWork) {
        try {
            (*callerWork)();
        } catch (...) {
            // Held back because the workers may still be using fn; unwinding has to wait until the
            // last chunk is done.
            callerError = std::current_exception();
        }
    }
    if (m_readAheadEnabled.load(std::memory_order_relaxed))
        readAhead(0, epoch, [&] { return m_remaining.load(std::memory_order_acquire) == 0; });
    // The caller does not sleep; after the polling rounds it stays at yielding until the count is
    // zero.
    for (int round = 0; m_remaining.load(std::memory_order_acquire) != 0; round = std::min(round + 1, kPollRounds))
        cpuRelax(round);
    if (times)
        times->finished = LoopProfile::now();
    // The chunks' writes, m_failed's among them, are visible once m_remaining reached zero.
    if (!m_failed.load(std::memory_order_relaxed)) {
        // Reached only when no chunk failed; a chunk's exception takes precedence over one from
        // the caller's work.
        if (callerError)
            std::rethrow_exception(callerError);
        return;
    }
    std::exception_ptr error;
    {
        // Takes the error out and resets the flag, so the next loop starts without them.
        std::lock_guard lock(m_errorMutex);
        std::swap(error, m_error);
        m_failed.store(false, std::memory_order_relaxed);
    }
    std::rethrow_exception(error);
}

} // namespace qm::engine
