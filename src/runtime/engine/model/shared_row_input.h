#pragma once

#include "runtime/engine/function_ref.h"
#include "runtime/engine/kernels/quant_input.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <vector>

namespace qm::engine {

// A decoded token's int8 input to the products of one pool loop, made by that loop's own threads
// rather than by the caller before the loop: optionally the row's RMS norm, then its
// quantization, each split into pieces that the threads arriving first share out. Every chunk
// calls ready() before it reads the input; ready() returns once every piece is done and waits
// only for pieces another thread has already started, never for a thread that has not arrived.
// The result is byte for byte rmsNorm() followed by QuantInputBuffer::prepareInt8().
class SharedRowInput
{
public:
    // Whether a row of cols values splits into pieces for this group size.
    static bool fits(int cols, int groupSize);

    // Readies the pieces for row x (cols floats, fits()): with normWeight, normed = rmsNorm(x) *
    // normWeight is written and quantized, else x itself. Called before the loop starts; the view
    // holds the codes once ready() has returned.
    QuantInput reset(const KernelTable &kernels, const float *x, const float *normWeight, float eps, float *normed,
                     int cols, int groupSize, int pieces);
    // After reset(): pieces [0, pieces) of a step that finishes row x itself (e.g. merging the
    // parts another loop left), run by the loop's threads before the norm. `piece` must stay valid
    // until the loop has ended.
    void setPrepare(int pieces, FunctionRef<void(int)> piece);
    // setPrepare for a row without a norm whose piece p makes exactly columns
    // [p * cols / pieces, (p + 1) * cols / pieces): when those are whole units of the
    // quantization, the thread that made a piece's columns quantizes them at once, so the loop's
    // threads wait for one stage of pieces instead of two. Otherwise as setPrepare.
    void setPrepareColumns(int pieces, FunctionRef<void(int)> piece);
    // After reset() with a norm: the row's sums of squares per norm block are already made
    // (RowSquares::sums(), valid until the loop has ended), so the loop's threads go straight to
    // scaling and quantizing.
    void useBlockSums(const double *sums);
    // Safe to call from every thread of the loop at once. When a piece throws, its error is
    // thrown by that call and by every call of the same loop still waiting or yet to come, so no
    // thread waits for ever on a piece that will not finish.
    void ready();

private:
    // A stage's counters carry the loop's epoch (reset()'s count) above kCountBits of count, so
    // reset() never writes them: they sit in the caches of the threads that counted last, and
    // stores into them had each waited for a line from another core between two loops. A count
    // of an earlier epoch reads as zero.
    static constexpr int kCountBits = 24;
    struct Stage
    {
        alignas(64) std::atomic<std::uint64_t> claimed{0};
        alignas(64) std::atomic<std::uint64_t> done{0};
    };
    // Adds one to `counter` for this epoch and returns the count before.
    int countUp(std::atomic<std::uint64_t> &counter) const;
    int countOf(const std::atomic<std::uint64_t> &counter) const;

    void runStage(int stage);
    void runPiece(int stage, int piece);
    // A piece of this epoch threw `error`: the loop's other calls of ready() throw it too.
    void fail(std::exception_ptr error);
    void throwIfFailed();
    // Units [first, last) of piece `piece` when `units` are shared out over `pieces`.
    static std::pair<int, int> unitsOf(int piece, int pieces, int units);

    const KernelTable *m_kernels = nullptr;
    const float *m_x = nullptr;
    const float *m_normWeight = nullptr;
    float m_eps = 0.0f;
    float *m_normed = nullptr;
    int m_cols = 0;
    int m_unit = 0; // columns per quantization piece unit: whole groups and paired chunks
    int m_pieces[3] = {}; // per stage (below), beside the other fields the caller sets per loop
    QuantInputBuffer m_buffer;
    std::vector<double> m_blockSums; // per kNormBlock columns
    const double *m_sums = nullptr;  // m_blockSums, or the sums given by useBlockSums
    std::optional<FunctionRef<void(int)>> m_prepare;
    bool m_prepareQuantizes = false; // each prepare piece quantizes its own columns
    // The prepare step (setPrepare only), sums of squares (with a norm only), scale and quantize.
    Stage m_stages[3];
    std::uint64_t m_epoch = 0; // the caller's: one per reset(), kept below 2^(64 - kCountBits)
    alignas(64) std::atomic<std::uint64_t> m_readyEpoch{0}; // the last epoch whose input is made
    // The last epoch in which a piece threw, and its error (set once per epoch, under the mutex).
    alignas(64) std::atomic<std::uint64_t> m_failedEpoch{0};
    std::mutex m_errorMutex;
    std::exception_ptr m_error;
};

} // namespace qm::engine
