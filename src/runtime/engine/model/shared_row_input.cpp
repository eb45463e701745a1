#include "runtime/engine/model/shared_row_input.h"

#include "runtime/engine/kernels/elementwise.h"
#include "runtime/engine/thread_pool.h"

#include <algorithm>
#include <numeric>

namespace qm::engine {

namespace {

enum StageIndex { kPrepare, kNormSums, kQuantize };

int columnUnit(int groupSize)
{
    return std::lcm(groupSize, kPairedChunk);
}

} // namespace

bool SharedRowInput::fits(int cols, int groupSize)
{
    return groupSize > 0 && cols > 0 && cols % groupSize == 0;
}

std::pair<int, int> SharedRowInput::unitsOf(int piece, int pieces, int units)
{
    return {static_cast<int>(static_cast<long>(units) * piece / pieces),
            static_cast<int>(static_cast<long>(units) * (piece + 1) / pieces)};
}

QuantInput SharedRowInput::reset(const KernelTable &kernels, const float *x, const float *normWeight, float eps,
                                 float *normed, int cols, int groupSize, int pieces)
{
    m_kernels = &kernels;
    m_x = x;
    m_normWeight = normWeight;
    m_eps = eps;
    m_normed = normWeight ? normed : nullptr;
    m_cols = cols;
    m_unit = columnUnit(groupSize);
    const int blocks = static_cast<int>((cols + kNormBlock - 1) / kNormBlock);
    const int units = (cols + m_unit - 1) / m_unit;
    pieces = std::max(1, pieces);
    m_blockSums.resize(blocks);
    m_sums = m_blockSums.data();
    m_prepare.reset();
    m_prepareQuantizes = false;
    m_pieces[kPrepare] = 0;
    m_pieces[kNormSums] = normWeight ? std::min(pieces, blocks) : 0;
    m_pieces[kQuantize] = std::min(pieces, units);
    m_epoch = (m_epoch + 1) & ((std::uint64_t{1} << (64 - kCountBits)) - 1);
    if (m_epoch == 0) {
        // Wrapped (after 2^40 loops): counters of a stage unused since could alias, so clear them.
        for (Stage &stage : m_stages) {
            stage.claimed.store(0, std::memory_order_relaxed);
            stage.done.store(0, std::memory_order_relaxed);
        }
        m_readyEpoch.store(0, std::memory_order_relaxed);
        m_failedEpoch.store(0, std::memory_order_relaxed);
        m_epoch = 1;
    }
    return m_buffer.reserveInt8Row(normWeight ? normed : x, cols, groupSize);
}

void SharedRowInput::setPrepare(int pieces, FunctionRef<void(int)> piece)
{
    m_prepare.emplace(piece);
    m_pieces[kPrepare] = std::max(0, pieces);
}

void SharedRowInput::setPrepareColumns(int pieces, FunctionRef<void(int)> piece)
{
    setPrepare(pieces, piece);
    if (m_normed || pieces <= 0 || m_cols % pieces != 0 || (m_cols / pieces) % m_unit != 0)
        return;
    m_prepareQuantizes = true;
    m_pieces[kQuantize] = 0;
}

void SharedRowInput::useBlockSums(const double *sums)
{
    if (!m_normed)
        return;
    m_sums = sums;
    m_pieces[kNormSums] = 0;
}

int SharedRowInput::countUp(std::atomic<std::uint64_t> &counter) const
{
    const std::uint64_t epoch = m_epoch << kCountBits;
    std::uint64_t seen = counter.load(std::memory_order_relaxed);
    for (;;) {
        const bool current = (seen & ~((std::uint64_t{1} << kCountBits) - 1)) == epoch;
        const std::uint64_t next = current ? seen + 1 : epoch + 1;
        // Release for the pieces done before, acquire for those of the threads counted before.
        if (counter.compare_exchange_weak(seen, next, std::memory_order_acq_rel, std::memory_order_relaxed))
            return current ? static_cast<int>(seen - epoch) : 0;
    }
}

int SharedRowInput::countOf(const std::atomic<std::uint64_t> &counter) const
{
    const std::uint64_t seen = counter.load(std::memory_order_acquire);
    return seen >> kCountBits == m_epoch ? static_cast<int>(seen & ((std::uint64_t{1} << kCountBits) - 1)) : 0;
}

void SharedRowInput::ready()
{
    if (m_readyEpoch.load(std::memory_order_acquire) == m_epoch)
        return;
    runStage(kPrepare);
    runStage(kNormSums);
    runStage(kQuantize);
    if (m_readyEpoch.load(std::memory_order_relaxed) != m_epoch)
        m_readyEpoch.store(m_epoch, std::memory_order_release);
}

void SharedRowInput::runStage(int index)
{
    Stage &stage = m_stages[index];
    const int pieces = m_pieces[index];
    if (pieces == 0)
        return;
    // Claims stop counting once past the pieces (a claim per thread at most), so the count stays
    // far below 2^kCountBits.
    for (int piece = countUp(stage.claimed); piece < pieces; piece = countUp(stage.claimed)) {
        try {
            runPiece(index, piece);
        } catch (...) {
            // Its count never comes: the threads waiting for it take the error instead.
            fail(std::current_exception());
            throw;
        }
        countUp(stage.done);
    }
    // The rest are in the hands of threads that are running them.
    for (int round = 0; countOf(stage.done) < pieces; round = std::min(round + 1, 1 << 30)) {
        throwIfFailed();
        waitRound(round);
    }
}

void SharedRowInput::fail(std::exception_ptr error)
{
    std::lock_guard lock(m_errorMutex);
    if (m_failedEpoch.load(std::memory_order_relaxed) == m_epoch)
        return;
    m_error = std::move(error);
    m_failedEpoch.store(m_epoch, std::memory_order_release);
}

void SharedRowInput::throwIfFailed()
{
    if (m_failedEpoch.load(std::memory_order_acquire) != m_epoch)
        return;
    std::exception_ptr error;
    {
        std::lock_guard lock(m_errorMutex);
        error = m_error;
    }
    std::rethrow_exception(error);
}

void SharedRowInput::runPiece(int stage, int piece)
{
    if (stage == kPrepare) {
        (*m_prepare)(piece);
        if (m_prepareQuantizes) {
            const int width = m_cols / m_pieces[kPrepare];
            m_buffer.quantizeInt8Columns(*m_kernels, piece * width, (piece + 1) * width);
        }
        return;
    }
    if (stage == kNormSums) {
        const int blocks = static_cast<int>(m_blockSums.size());
        const auto [first, last] = unitsOf(piece, m_pieces[kNormSums], blocks);
        for (int b = first; b < last; ++b) {
            const std::size_t begin = b * kNormBlock;
            m_blockSums[b] = sumOfSquares(m_x + begin, std::min(kNormBlock, m_cols - begin));
        }
        return;
    }
    const auto [first, last] = unitsOf(piece, m_pieces[kQuantize], (m_cols + m_unit - 1) / m_unit);
    const int begin = first * m_unit;
    const int end = std::min(m_cols, last * m_unit);
    if (m_normed) {
        // Summed in block order, as rmsNorm does.
        double sum = 0.0;
        for (std::size_t b = 0; b < m_blockSums.size(); ++b)
            sum += m_sums[b];
        scaleRow(m_x + begin, rmsNormScale(sum, m_cols, m_eps), m_normWeight + begin, m_normed + begin, end - begin);
    }
    m_buffer.quantizeInt8Columns(*m_kernels, begin, end);
}

} // namespace qm::engine
