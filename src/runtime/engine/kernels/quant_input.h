#pragma once

#include "runtime/engine/huge_page_allocator.h"
#include "runtime/engine/kernels/kernel_table.h"
#include "runtime/engine/kernels/kernel_types.h"
#include "runtime/engine/thread_pool.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace qm::engine {

// Owns the derived forms of a quantized product's input (see QuantInput) and rebuilds them for
// each new input; reuses its buffers, so a long-lived one allocates only while inputs grow.
class QuantInputBuffer
{
public:
    // x: tokens rows of cols floats, ldx apart; cols must be a multiple of groupSize and 32.
    // The returned view points into x and into this buffer until the next prepare().
    QuantInput prepare(const float *x, int tokens, int cols, std::size_t ldx, int groupSize);

    // The int8 form of the same input (q8, q8Paired, q8Scales, groupSums), quantized with
    // kernels.quantizeInt8; the rows of a long input are shared out over `pool` when one is given.
    QuantInput prepareInt8(const KernelTable &kernels, const float *x, int tokens, int cols, std::size_t ldx,
                           int groupSize, ThreadPool *pool = nullptr);

    // The int8 codes, scales and group sums of every row in column order only (no paired or
    // tiled copy): the source that gatherInt8Rows takes rows from.
    QuantInput quantizeInt8Rows(const KernelTable &kernels, const float *x, int tokens, int cols, std::size_t ldx,
                                int groupSize, ThreadPool &pool);
    // prepareInt8 of the rows rows[i] of `source` (made by quantizeInt8Rows), byte for byte what
    // quantizing those rows gives, without quantizing them again: their codes, scales and sums are
    // copied. The view has no float rows (x is null), so it serves int8 kernels only.
    QuantInput gatherInt8Rows(const QuantInput &source, std::span<const int> rows);

    // prepareInt8 of one row filled in parts, for a row that a parallel loop produces piece by
    // piece: the view is sized for x (cols floats) and complete once quantizeInt8Columns has
    // covered every column. Ranges start on multiples of the group size and of kPairedChunk and
    // end on such a multiple or at cols; different threads may fill different ranges at once.
    QuantInput reserveInt8Row(const float *x, int cols, int groupSize);
    void quantizeInt8Columns(const KernelTable &kernels, int begin, int end);

    // prepareInt8 of many rows whose columns a parallel loop produces range by range (a prompt
    // step's gate/up loop makes some columns of every row per chunk): the view is sized for x and
    // complete once columnsReady has covered every column once. Ranges may start and end anywhere;
    // each unit of whole groups (and paired chunks) is quantized by the call that completes it,
    // on whichever thread, while its columns are still in that thread's caches.
    QuantInput reserveInt8Rows(const float *x, int tokens, int cols, std::size_t ldx, int groupSize);
    // Columns [begin, end) of every row of the reserved input are final. Safe from several
    // threads at once for ranges that do not overlap.
    void columnsReady(const KernelTable &kernels, int begin, int end);

private:
    // Sizes the int8 forms for tokens rows of cols columns; the view of them.
    QuantInput sizeInt8(const float *x, int tokens, int cols, std::size_t ldx, int groupSize);
    void pairColumns(const std::int8_t *q, std::int8_t *paired, int begin, int end, int cols);
    // Rows [first, first + kInt8GemmTokenTile) of m_q8 (those below `tokens`) into their tile.
    void tileRows(int first, int tokens, int cols);
    // Columns [begin, end) (whole units) of every reserved row into every form of the view.
    void quantizeReservedColumns(const KernelTable &kernels, int begin, int end);

    const float *m_rowX = nullptr; // the row of reserveInt8Row
    int m_rowCols = 0;
    int m_rowGroup = 0;
    // The rows of reserveInt8Rows and how many columns of each unit have arrived.
    const float *m_rowsX = nullptr;
    std::size_t m_rowsLdx = 0;
    int m_rowsTokens = 0;
    int m_rowsCols = 0;
    int m_rowsGroup = 0;
    int m_unitCols = 0;
    std::unique_ptr<std::atomic<int>[]> m_unitFill;
    std::size_t m_unitCapacity = 0;
    // A prompt step's forms are megabytes, faulted in by a new generator: in huge pages.
    HugePageVector<float> m_nibbleOrder;
    HugePageVector<float> m_groupSums;
    std::vector<float> m_wordOrder;
    HugePageVector<std::int8_t> m_q8;
    HugePageVector<std::int8_t> m_q8Paired;
    HugePageVector<std::int8_t> m_q8Tiles;
    HugePageVector<float> m_q8Scales;
};

} // namespace qm::engine
