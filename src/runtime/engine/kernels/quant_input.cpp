/*
 * Rearranges and quantizes the input rows of a matrix product into the layouts its kernels read,
 * and hands them out as views into reused member buffers. The float path reorders and sums; the
 * int8 paths size the buffers first, quantize into column order, then derive either the paired or
 * the tiled copy from those codes. Input that is still being produced goes through a reserve call,
 * which fixes the pointers, followed by calls that fill column ranges. Float and int8 forms share
 * the group sums, so a later preparation overwrites what an earlier view points at.
 */
#include "runtime/engine/kernels/quant_input.h"

#include <algorithm>
#include <cstring>
#include <numeric>

namespace qm::engine {

QuantInput QuantInputBuffer::prepare(const float *x, int tokens, int cols, std::size_t ldx, int groupSize)
{
    // Integer division: a partial last group would get no sum, hence the rule that cols is a
    // multiple of groupSize.
    const int groups = cols / groupSize;
    m_nibbleOrder.resize(static_cast<std::size_t>(tokens) * cols);
    m_groupSums.resize(static_cast<std::size_t>(tokens) * groups);
    for (int t = 0; t < tokens; ++t) {
        const float *row = x + t * ldx;
        float *ordered = m_nibbleOrder.data() + static_cast<std::size_t>(t) * cols;
        for (int chunk = 0; chunk < cols; chunk += kNibbleChunk) {
            // Within a chunk, column 2 * i moves to i and column 2 * i + 1 to 16 + i, so column 5
            // lands at 18.
            for (int i = 0; i < kNibbleChunk / 2; ++i) {
                ordered[chunk + i] = row[chunk + 2 * i];
                ordered[chunk + kNibbleChunk / 2 + i] = row[chunk + 2 * i + 1];
            }
        }
        float *sums = m_groupSums.data() + static_cast<std::size_t>(t) * groups;
        for (int g = 0; g < groups; ++g) {
            float sum = 0.0f;
            for (int j = g * groupSize; j < (g + 1) * groupSize; ++j)
                sum += row[j];
            sums[g] = sum;
        }
    }
    const float *wordOrder = nullptr;
    if (tokens == 1) {
        const int blocks = (cols + kWordBlock - 1) / kWordBlock;
        // Assigning zeros rather than resizing clears the previous row. With 160 columns there are
        // 2 blocks, and the second one's 96 unused places are interleaved with its 32 inputs, not
        // gathered at the end.
        m_wordOrder.assign(static_cast<std::size_t>(blocks) * kWordBlock, 0.0f);
        for (int c = 0; c < cols; ++c) {
            const int inBlock = c % kWordBlock;
            // c - inBlock is the start of the block. Column 137 has inBlock 9, so it goes to 128 +
            // 16 * 1 + 1 = 145.
            m_wordOrder[c - inBlock + 16 * (inBlock % 8) + inBlock / 8] = x[c];
        }
        wordOrder = m_wordOrder.data();
    }
    // The int8 pointers are left out of the initializer and so stay null.
    return QuantInput{tokens, cols, groupSize, x, ldx, m_nibbleOrder.data(), m_groupSums.data(), wordOrder};
}

QuantInput QuantInputBuffer::prepareInt8(const KernelTable &kernels, const float *x, int tokens, int cols,
                                         std::size_t ldx, int groupSize, ThreadPool *pool)
{
    const int groups = cols / groupSize;
    // Sizing comes before the loops because the workers write through the members' data pointers;
    // no buffer may be resized while they run.
    const QuantInput in = sizeInt8(x, tokens, cols, ldx, groupSize);
    const bool paired = in.q8Paired != nullptr;
    constexpr int tile = kInt8GemmTokenTile;
    const int tiles = (tokens + tile - 1) / tile;
    const auto quantizeRows = [&](std::size_t begin, std::size_t end) {
        for (std::size_t t = begin; t < end; ++t) {
            const std::int8_t *q = m_q8.data() + t * cols;
            kernels.quantizeInt8(x + t * ldx, cols, groupSize, m_q8.data() + t * cols, m_q8Scales.data() + t * groups,
                                 m_groupSums.data() + t * groups);
            if (paired)
                pairColumns(q, m_q8Paired.data() + t * cols, 0, cols, cols);
        }
    };
    // Whole token tiles per chunk, so that each chunk also fills its tiles.
    const auto quantizeTiles = [&](std::size_t begin, std::size_t end) {
        for (std::size_t j = begin; j < end; ++j) {
            const int first = static_cast<int>(j) * tile;
            // The tile is built from the codes in m_q8, so its rows have to be quantized first.
            // Clamping to tokens keeps a short last tile from reading input rows that do not
            // exist.
            quantizeRows(first, std::min(first + tile, tokens));
            tileRows(first, tokens, cols);
        }
    };
    // Work is shared out by row when pairing and by tile otherwise: 18 rows make 5 tiles. No two
    // units write the same bytes, so they need no locking.
    const std::size_t units = paired ? static_cast<std::size_t>(tokens) : static_cast<std::size_t>(tiles);
    const auto run = paired ? FunctionRef<void(std::size_t, std::size_t)>(quantizeRows)
                            : FunctionRef<void(std::size_t, std::size_t)>(quantizeTiles);
    // Below a few rows' worth of work a pool loop costs more than it saves.
    if (pool && tokens >= 4 * pool->size())
        pool->parallelFor(units, 1, run);
    else
        run(0, units);
    return in;
}

QuantInput QuantInputBuffer::quantizeInt8Rows(const KernelTable &kernels, const float *x, int tokens, int cols,
                                              std::size_t ldx, int groupSize, ThreadPool &pool)
{
    const int groups = cols / groupSize;
    m_q8.resize(static_cast<std::size_t>(tokens) * cols);
    m_q8Scales.resize(static_cast<std::size_t>(tokens) * groups);
    m_groupSums.resize(static_cast<std::size_t>(tokens) * groups);
    constexpr std::size_t kRowGrain = 8;
    pool.parallelFor(static_cast<std::size_t>(tokens), kRowGrain, [&](std::size_t begin, std::size_t end) {
        for (std::size_t t = begin; t < end; ++t)
            kernels.quantizeInt8(x + t * ldx, cols, groupSize, m_q8.data() + t * cols, m_q8Scales.data() + t * groups,
                                 m_groupSums.data() + t * groups);
    });
    // Both q8Paired and q8Tiles stay null in this view; the gathering step builds whichever its
    // own row count calls for.
    QuantInput in{tokens, cols, groupSize, x, ldx, nullptr, m_groupSums.data(), nullptr};
    in.q8 = m_q8.data();
    in.q8Scales = m_q8Scales.data();
    return in;
}

// The source must belong to another buffer, since this one's codes, scales and sums are resized
// and overwritten here. The layout follows the number of gathered rows, not that of the source,
// and rows may repeat or come in any order.
QuantInput QuantInputBuffer::gatherInt8Rows(const QuantInput &source, std::span<const int> rows)
{
    const int tokens = static_cast<int>(rows.size());
    const int cols = source.cols;
    const int groups = cols / source.groupSize;
    QuantInput in = sizeInt8(nullptr, tokens, cols, 0, source.groupSize);
    const bool paired = in.q8Paired != nullptr;
    constexpr int tile = kInt8GemmTokenTile;
    for (int i = 0; i < tokens; ++i) {
        const std::size_t from = static_cast<std::size_t>(rows[i]);
        const std::size_t to = static_cast<std::size_t>(i);
        std::memcpy(m_q8.data() + to * cols, source.q8 + from * cols, cols);
        std::memcpy(m_q8Scales.data() + to * groups, source.q8Scales + from * groups, groups * sizeof(float));
        std::memcpy(m_groupSums.data() + to * groups, source.groupSums + from * groups, groups * sizeof(float));
        // A tile can only be laid out once its last row has been copied, or the input has ended.
        // With 18 rows, i = 17 triggers the tile starting at row 16, and tileRows zeroes its other
        // two rows.
        if (paired)
            pairColumns(m_q8.data() + to * cols, m_q8Paired.data() + to * cols, 0, cols, cols);
        else if (i % tile == tile - 1 || i == tokens - 1)
            tileRows(i - i % tile, tokens, cols);
    }
    return in;
}

// Chooses the layout for the other methods: 15 rows are paired, 16 are tiled. Callers tell which
// from q8Paired being null or not. Nothing is quantized here, and resizing does not clear codes
// left from an earlier input.
QuantInput QuantInputBuffer::sizeInt8(const float *x, int tokens, int cols, std::size_t ldx, int groupSize)
{
    const int groups = cols / groupSize;
    const std::size_t size = static_cast<std::size_t>(tokens) * cols;
    // The per-row kernels of short inputs read the codes paired, the tiled GEMM of longer ones in
    // token tiles (and the 8-bit per-row kernels in column order).
    const bool paired = tokens < kInt8GemmMinTokens;
    constexpr int tile = kInt8GemmTokenTile;
    const int tiles = (tokens + tile - 1) / tile;
    m_q8.resize(size);
    if (paired)
        m_q8Paired.resize(size);
    else
        m_q8Tiles.resize(static_cast<std::size_t>(tiles) * tile * cols);
    m_q8Scales.resize(static_cast<std::size_t>(tokens) * groups);
    m_groupSums.resize(static_cast<std::size_t>(tokens) * groups);
    QuantInput in{tokens, cols, groupSize, x, ldx, nullptr, m_groupSums.data(), nullptr};
    in.q8 = m_q8.data();
    in.q8Paired = paired ? m_q8Paired.data() : nullptr;
    in.q8Tiles = paired ? nullptr : m_q8Tiles.data();
    in.q8Scales = m_q8Scales.data();
    return in;
}

void QuantInputBuffer::pairColumns(const std::int8_t *q, std::int8_t *paired, int begin, int end, int cols)
{
    for (int chunk = begin; chunk < end; chunk += kPairedChunk) {
        // The half width comes from cols, not end, so that the short last chunk splits at its own
        // middle. With 96 columns the chunk at 64 has half 16, and column 67 goes to 64 + 16 + 1 =
        // 81.
        const int half = std::min(kPairedChunk, cols - chunk) / 2;
        for (int i = 0; i < half; ++i) {
            paired[chunk + i] = q[chunk + 2 * i];
            paired[chunk + half + i] = q[chunk + 2 * i + 1];
        }
    }
}

// first must be a multiple of the tile height, as the tile's offset is computed from it directly.
void QuantInputBuffer::tileRows(int first, int tokens, int cols)
{
    constexpr int tile = kInt8GemmTokenTile;
    std::int8_t *out = m_q8Tiles.data() + static_cast<std::size_t>(first) * cols;
    for (int i = 0; i < tile; ++i) {
        const std::int8_t *row = first + i < tokens ? m_q8.data() + static_cast<std::size_t>(first + i) * cols : nullptr;
        for (int c = 0; c < cols; c += 4) {
            // Each step of 4 columns takes 16 bytes, 4 per row. For row 6, column 9, the tile
            // starts at 4 * cols and the group at 4 * 8 + 4 * 2 = 40, so the byte is at 41 in the
            // tile.
            std::int8_t *to = out + tile * c + 4 * i;
            if (row)
                std::memcpy(to, row + c, 4);
            else
                std::memset(to, 0, 4);
        }
    }
}

QuantInput QuantInputBuffer::reserveInt8Row(const float *x, int cols, int groupSize)
{
    const int groups = cols / groupSize;
    // Only the pointer is kept. The floats may be written later, but they must be final for a
    // range before that range is quantized, and x must stay valid until then.
    m_rowX = x;
    m_rowCols = cols;
    m_rowGroup = groupSize;
    m_q8.resize(cols);
    m_q8Paired.resize(cols);
    m_q8Scales.resize(groups);
    m_groupSums.resize(groups);
    QuantInput in{1, cols, groupSize, x, static_cast<std::size_t>(cols), nullptr, m_groupSums.data(), nullptr};
    in.q8 = m_q8.data();
    in.q8Paired = m_q8Paired.data();
    in.q8Scales = m_q8Scales.data();
    return in;
}

void QuantInputBuffer::quantizeInt8Columns(const KernelTable &kernels, int begin, int end)
{
    const int group = m_rowGroup;
    // Dividing by the group size turns the first column into the first group: begin 128 with
    // groups of 64 writes scales and sums from index 2. A begin inside a group would shift the
    // group boundaries.
    kernels.quantizeInt8(m_rowX + begin, end - begin, group, m_q8.data() + begin, m_q8Scales.data() + begin / group,
                         m_groupSums.data() + begin / group);
    pairColumns(m_q8.data(), m_q8Paired.data(), begin, end, m_rowCols);
}

QuantInput QuantInputBuffer::reserveInt8Rows(const float *x, int tokens, int cols, std::size_t ldx, int groupSize)
{
    const QuantInput in = sizeInt8(x, tokens, cols, ldx, groupSize);
    const bool paired = in.q8Paired != nullptr;
    constexpr int tile = kInt8GemmTokenTile;
    const int tiles = (tokens + tile - 1) / tile;
    m_rowsX = x;
    m_rowsLdx = ldx;
    m_rowsTokens = tokens;
    m_rowsCols = cols;
    m_rowsGroup = groupSize;
    // Pairing reorders whole chunks, so a paired unit holds whole chunks as well as whole groups.
    m_unitCols = paired ? std::lcm(groupSize, kPairedChunk) : groupSize;
    // The last unit may be narrower: 96 columns in units of 64 give 2 units, the second 32 wide.
    const std::size_t units = static_cast<std::size_t>((cols + m_unitCols - 1) / m_unitCols);
    // The counters are reallocated only when more are needed, and those in use are reset below.
    // This has to be finished before any thread reports columns.
    if (m_unitCapacity < units) {
        m_unitFill = std::make_unique<std::atomic<int>[]>(units);
        m_unitCapacity = units;
    }
    for (std::size_t u = 0; u < units; ++u)
        m_unitFill[u].store(0, std::memory_order_relaxed);
    // The last tile's rows past the end stay zero (the buffer may hold an earlier input's codes).
    if (!paired && tokens % tile != 0) {
        // Filling writes only rows that exist, so the padding is cleared here once. With 18 rows,
        // the last tile holds rows 16 and 17, and the upper 8 of each 16 bytes are zeroed.
        std::int8_t *last = m_q8Tiles.data() + static_cast<std::size_t>(tiles - 1) * tile * cols;
        for (int c = 0; c < cols; c += 4)
            std::memset(last + tile * c + 4 * (tokens % tile), 0, 4 * (tile - tokens % tile));
    }
    return in;
}

void QuantInputBuffer::columnsReady(const KernelTable &kernels, int begin, int end)
{
    const int unit = m_unitCols;
    // Consecutive units this call completes are quantized as one range.
    int pendingBegin = -1;
    int pendingEnd = -1;
    for (int u = begin / unit; u * unit < end; ++u) {
        const int unitBegin = u * unit;
        const int unitEnd = std::min(m_rowsCols, unitBegin + unit);
        // The overlap of the range with this unit. With units of 64, the range [50, 150) adds 14,
        // 64 and 22 columns to units 0, 1 and 2.
        const int arrived = std::min(end, unitEnd) - std::max(begin, unitBegin);
        // Release: this thread's columns are visible to the one that completes the unit.
        const bool complete =
            m_unitFill[u].fetch_add(arrived, std::memory_order_acq_rel) + arrived == unitEnd - unitBegin;
        // Only the call whose addition reaches the full width goes on, so a unit is quantized
        // once. This relies on each column being reported once; the acquire half of the addition
        // lets this thread read columns written by others.
        if (!complete)
            continue;
        // A gap ends the current run. If units 0, 1 and 3 complete but 2 does not, [0, 128) is
        // quantized on reaching unit 3 and a new run starts at 192.
        if (pendingEnd != unitBegin) {
            if (pendingBegin >= 0)
                quantizeReservedColumns(kernels, pendingBegin, pendingEnd);
            pendingBegin = unitBegin;
        }
        pendingEnd = unitEnd;
    }
    if (pendingBegin >= 0)
        quantizeReservedColumns(kernels, pendingBegin, pendingEnd);
}

void QuantInputBuffer::quantizeReservedColumns(const KernelTable &kernels, int begin, int end)
{
    const int cols = m_rowsCols;
    const int group = m_rowsGroup;
    const int groups = cols / group;
    // Must be the same test as in sizeInt8, which sized only one of the two layouts.
    const bool paired = m_rowsTokens < kInt8GemmMinTokens;
    constexpr int tile = kInt8GemmTokenTile;
    for (int t = 0; t < m_rowsTokens; ++t) {
        const std::size_t row = static_cast<std::size_t>(t);
        std::int8_t *q = m_q8.data() + row * cols;
        kernels.quantizeInt8(m_rowsX + row * m_rowsLdx + begin, end - begin, group, q + begin,
                             m_q8Scales.data() + row * groups + begin / group,
                             m_groupSums.data() + row * groups + begin / group);
        if (paired) {
            pairColumns(q, m_q8Paired.data() + row * cols, begin, end, cols);
            continue;
        }
        // Per 4 columns of the row's tile, its 4 bytes (see tileRows).
        std::int8_t *out = m_q8Tiles.data() + static_cast<std::size_t>(t / tile) * tile * cols + 4 * (t % tile);
        // Stepping by 4 from begin matches the tile layout only if begin is a multiple of 4, which
        // the group size has to ensure.
        for (int c = begin; c < end; c += 4)
            std::memcpy(out + tile * c, q + c, 4);
    }
}

} // namespace qm::engine
