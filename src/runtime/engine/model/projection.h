#pragma once

#include "runtime/engine/kernels/quant_input.h"
#include "runtime/engine/model/shared_row_input.h"
#include "runtime/engine/model/weight_matrix.h"
#include "runtime/engine/thread_pool.h"

#include <span>
#include <vector>

namespace qm::engine {

// One product of a shared input: out[t * ldOut + r] = (x W^T)[t][r] + bias[r].
struct Projection
{
    const WeightMatrix *weight = nullptr;
    const std::vector<float> *bias = nullptr; // optional
    float *out = nullptr;
    std::size_t ldOut = 0;
};

// Rows [0, rows) in at most maxCount chunks of whole blocks of `block` rows (the last may end
// at `rows`), their sizes differing by one block at most: chunk i is [first(i), first(i + 1)).
class EvenRowChunks
{
public:
    EvenRowChunks(int rows, int block, int maxCount);
    int count() const { return m_count; }
    int first(int chunk) const;

private:
    int m_rows;
    int m_block;
    int m_blocks;
    int m_count;
};

// A decoded token's rows [0, rows) for a loop of `participants` threads: one share of nearly
// equal rows per participant (the chunks ThreadPool::shareOf hands it first), each cut into
// chunks of about bodyRows rows and then, over the last two bodies' worth, five ever shorter ones
// (3/4 of bodyRows down to 1/8), so that the threads end the loop within a short chunk of each
// other, and a thread that finishes early and takes another's next chunk takes a short one, while
// most of a share still goes in large chunks. Chunk i is [first(i), first(i + 1)); boundaries fall on
// multiples of 8 rows or at `rows`, and a chunk may be empty when there are fewer rows than
// threads.
class TaperedRowChunks
{
public:
    TaperedRowChunks(int rows, int participants, int bodyRows);
    int count() const { return m_participants * m_perShare; }
    int first(int chunk) const;

private:
    static constexpr int kStep = 8;
    static constexpr int kTailChunks = 5;
    static constexpr int kTailBodies = 2;
    int shareFirst(int share) const;

    int m_rows;
    int m_participants;
    int m_tailRows;  // of a share, cut into the short chunks
    int m_perShare;  // chunks per share
};

// Runs several products of the same input as one parallel loop over all their output rows, so
// q/k/v (or gate/up) cost one pass of the pool. Keeps the prepared inputs between calls.
class Projector
{
public:
    // Int8 (the default) quantizes the input of every quantized product to 8 bits per group
    // first; Float32 multiplies the float input (the reference path). Unquantized weights always
    // take the float input.
    void setPrecision(ActivationPrecision precision) { m_precision = precision; }
    ActivationPrecision precision() const { return m_precision; }

    // x: tokens rows of the weights' column count, ldx apart. Not reentrant.
    void run(ThreadPool &pool, const KernelTable &kernels, const float *x, int tokens, std::size_t ldx,
             std::span<const Projection> projections);
    // The same, calling finish(begin, end) after each chunk has computed rows [begin, end) of the
    // projections' rows taken in order (the first projection's rows, then the second's, ...), so
    // a step over those outputs runs while they are still in the thread's caches.
    void run(ThreadPool &pool, const KernelTable &kernels, const float *x, int tokens, std::size_t ldx,
             std::span<const Projection> projections, FunctionRef<void(int, int)> finish);

    // Like run() for projections with the same number of rows, split by row index: each chunk
    // computes rows [begin, end) of every projection and then calls finish(begin, end), so an
    // element-wise step on those rows joins the same parallel loop.
    // Chunks hold whole multiples of rowUnit rows (the last one may end at the row count).
    void runRowAligned(ThreadPool &pool, const KernelTable &kernels, const float *x, int tokens, std::size_t ldx,
                       std::span<const Projection> projections, FunctionRef<void(int, int)> finish,
                       int rowUnit = 1);

    // run() of one product whose input the caller prepared itself (e.g. quantized piece by piece
    // by the loop that produced x).
    void runPrepared(ThreadPool &pool, const KernelTable &kernels, const float *x, int tokens, std::size_t ldx,
                     const Projection &projection, const QuantInput &input);
    void runPrepared(ThreadPool &pool, const KernelTable &kernels, const float *x, int tokens, std::size_t ldx,
                     const Projection &projection, const QuantInput &input, FunctionRef<void(int, int)> finish);

    // run() (rowUnit 0) or runRowAligned() of a decoded token whose int8 input `input` (every
    // projection's) the loop's threads make themselves through `shared` before their first chunk.
    void runShared(ThreadPool &pool, const KernelTable &kernels, SharedRowInput &shared, const QuantInput &input,
                   std::span<const Projection> projections, FunctionRef<void(int, int)> finish, int rowUnit = 0);

    // runShared's row-aligned loop in TaperedRowChunks (bodies of the row-aligned grain for
    // rowUnit), for a finish step that takes any range of rows: the chunks need not hold whole
    // units, so the loop's last ones can be short.
    void runSharedTapered(ThreadPool &pool, const KernelTable &kernels, SharedRowInput &shared,
                          const QuantInput &input, std::span<const Projection> projections,
                          FunctionRef<void(int, int)> finish, int rowUnit);
    // readAheadToken for runSharedTapered's loop.
    static void readAheadTapered(ThreadPool &pool, std::span<const Projection> projections, int rowUnit);

    // Tells the pool what each thread reads first in a decoded token's loop over `projections`
    // (the rows its own share of the loop starts with; rowUnit as in runShared), for it to read
    // ahead at the end of the loop before that one. The loop must follow the next one.
    static void readAheadToken(ThreadPool &pool, std::span<const Projection> projections, int rowUnit = 0);
    // A decoded token's chunk of rows in those loops: about eight chunks per thread and at most
    // about kTokenChunkBytes of weights, whole multiples of rowUnit; grainRows is the row count of
    // all projections (rowUnit 0) or of one, grainRowBytes the weight bytes one of those rows reads
    // (of every projection for rowUnit > 0).
    static std::size_t tokenRowGrain(const ThreadPool &pool, int grainRows, int rowUnit, std::size_t grainRowBytes);
    // Weight bytes one row of `projections` reads: every projection's row (rowUnit > 0), else
    // their mean over the rows taken in turn.
    static std::size_t grainRowBytes(std::span<const Projection> projections, int rowUnit);
    // A decoded token's chunks stay this small whatever the thread count: a thread reads its
    // weights at about 10 GB/s, so a chunk takes about three microseconds and a loop's threads
    // finish within about that of each other (eight chunks per thread of 1.5B's gate/up were
    // 330 KB each and its threads stood idle for a fifth of the loop; the head's 2 MB chunks left
    // them waiting 80-100 µs). A thread's own chunks lie back to back, so its reads still stream.
    // Each chunk costs 0.1-0.2 µs of its own: 16 KB made 2 threads' q/k/v and o loops 6% slower.
    static constexpr std::size_t kTokenChunkBytes = 32 * 1024;

private:
    std::vector<QuantInput> prepare(ThreadPool &pool, const KernelTable &kernels, const float *x, int tokens,
                                    std::size_t ldx, std::span<const Projection> projections);
    void loop(ThreadPool &pool, const KernelTable &kernels, const float *x, int tokens, std::size_t ldx,
              std::span<const Projection> projections, std::span<const QuantInput> inputs,
              FunctionRef<void(int, int)> finish, SharedRowInput *shared = nullptr);
    void rowAlignedLoop(ThreadPool &pool, const KernelTable &kernels, const float *x, int tokens, std::size_t ldx,
                        std::span<const Projection> projections, std::span<const QuantInput> inputs,
                        FunctionRef<void(int, int)> finish, int rowUnit, SharedRowInput *shared = nullptr,
                        bool tapered = false);
    // The chunks of runSharedTapered's loop.
    static TaperedRowChunks taperedChunks(const ThreadPool &pool, std::span<const Projection> projections,
                                          int rowUnit);
    // Tells participant `participant` that it reads rows [begin, end) of `projections` first
    // (each projection's rows for rowUnit > 0, else their rows taken in turn).
    static void readAheadRows(ThreadPool &pool, int participant, std::span<const Projection> projections,
                              bool aligned, int begin, int end);
    // Projection i's input: inputs[i], or the one input of every projection.
    static const QuantInput &inputOf(std::span<const QuantInput> inputs, std::size_t i)
    {
        return inputs[inputs.size() == 1 ? 0 : i];
    }
    static void compute(const KernelTable &kernels, const float *x, int tokens, std::size_t ldx,
                        const Projection &p, const QuantInput &in, int rowBegin, int rowEnd);
    static std::size_t grain(const ThreadPool &pool, int rows);
    // fn(begin, end) over chunks of rows [0, rows) on the pool; chunks hold whole multiples of
    // rowUnit rows (the last one may end at `rows`). Below a prompt step's GEMM, chunks are of
    // tokenRowGrain(grainRows, grainRowBytes) rows.
    void forRows(ThreadPool &pool, const KernelTable &kernels, int rows, int grainRows, std::size_t grainRowBytes,
                 int tokens, int rowUnit, FunctionRef<void(int, int)> fn) const;

    std::vector<QuantInputBuffer> m_buffers;
    ActivationPrecision m_precision = ActivationPrecision::Int8;
};

} // namespace qm::engine
