/*
 * Multiplies one input by several weight matrices in a single parallel loop over their output
 * rows. The plain entry points first quantize the input once per distinct group size; the prepared
 * and shared ones start from an input the caller supplies. A chunk covers either the projections'
 * rows laid end to end or the same row range of every projection, and runs the finish step on that
 * range after its products. The read-ahead functions work out which rows a thread starts with in a
 * decoded token's loop, so their split must stay the same as the loop's.
 */
#include "runtime/engine/model/projection.h"

#include "runtime/engine/model/read_ahead.h"

#include <algorithm>
#include <numeric>

namespace qm::engine {

// Returns one input per projection, in the projections' order. Group size 0 leaves a default
// QuantInput, since such weights take x directly. With group sizes 32, 32 and 64 the input is
// prepared twice, and entries 0 and 1 are copies of the same result.
std::vector<QuantInput> Projector::prepare(ThreadPool &pool, const KernelTable &kernels, const float *x, int tokens,
                                           std::size_t ldx, std::span<const Projection> projections)
{
    // Once per distinct quantization group size.
    std::vector<QuantInput> inputs(projections.size());
    std::vector<std::pair<int, QuantInput>> prepared;
    for (std::size_t i = 0; i < projections.size(); ++i) {
        const int group = projections[i].weight->groupSize();
        if (group == 0)
            continue;
        auto it = std::find_if(prepared.begin(), prepared.end(), [&](const auto &p) { return p.first == group; });
        if (it == prepared.end()) {
            // The n-th distinct group size of a call uses buffer n, so the vector grows to the
            // largest number of distinct sizes met in one call and later calls reuse its entries.
            if (m_buffers.size() <= prepared.size())
                m_buffers.emplace_back();
            QuantInputBuffer &buffer = m_buffers[prepared.size()];
            // Later projections of this group size reuse what is prepared here, so they must have
            // the same column count as this one.
            const int cols = projections[i].weight->cols();
            const QuantInput in = m_precision == ActivationPrecision::Int8
                                      ? buffer.prepareInt8(kernels, x, tokens, cols, ldx, group, &pool)
                                      : buffer.prepare(x, tokens, cols, ldx, group);
            prepared.emplace_back(group, in);
            // emplace_back may have moved the elements and always invalidates the old end(), so
            // the iterator is taken afresh.
            it = prepared.end() - 1;
        }
        inputs[i] = it->second;
    }
    return inputs;
}

// Rows here are the projection's own, not the loop's. Chunks cover disjoint row ranges, so threads
// write different elements of p.out although they share its rows in memory.
void Projector::compute(const KernelTable &kernels, const float *x, int tokens, std::size_t ldx, const Projection &p,
                        const QuantInput &in, int rowBegin, int rowEnd)
{
    p.weight->multiply(kernels, x, tokens, ldx, in, rowBegin, rowEnd, p.out, p.ldOut);
    // The bias is added in place to the finished product, so a row range must pass through here
    // once per product.
    if (p.bias) {
        for (int t = 0; t < tokens; ++t) {
            float *row = p.out + t * p.ldOut;
            for (int r = rowBegin; r < rowEnd; ++r)
                row[r] += (*p.bias)[r];
        }
    }
}

std::size_t Projector::grain(const ThreadPool &pool, int rows)
{
    // About eight chunks per thread, in multiples of 8 rows: small enough that a thread held up
    // by the system delays the loop little, large enough that claiming them costs little.
    const int unit = 8;
    const int perChunk = rows / (pool.size() * 8);
    // Rounds up to a multiple of 8, with 8 as the floor: 1000 rows on 8 threads give 1000 / 64 =
    // 15, hence 16; fewer than 64 rows give 0, hence 8.
    return std::max(unit, (perChunk + unit - 1) / unit * unit);
}

std::size_t Projector::tokenRowGrain(const ThreadPool &pool, int grainRows, int rowUnit, std::size_t grainRowBytes)
{
    // Callers pass rowUnit 0 for rows taken in turn; it counts as 1 here, which keeps the rounding
    // below from dividing by zero.
    const std::size_t unit = static_cast<std::size_t>(std::max(1, rowUnit));
    constexpr std::size_t kRows = 8;
    const std::size_t byBytes = kTokenChunkBytes / std::max<std::size_t>(1, grainRowBytes);
    // The smaller of the per-thread grain and the byte limit wins. At 1500 bytes per row, 32768 /
    // 1500 = 21 rows, rounded up to 24; very wide rows still get 8.
    const std::size_t rows = std::min(grain(pool, grainRows), std::max(kRows, (byBytes + kRows - 1) / kRows * kRows));
    // Rounding to the unit comes last, so a chunk may exceed the byte limit: 32 rows with a unit
    // of 24 become 48.
    return (rows + unit - 1) / unit * unit;
}

std::size_t Projector::grainRowBytes(std::span<const Projection> projections, int rowUnit)
{
    std::size_t bytes = 0;
    std::size_t rows = 0;
    for (const Projection &p : projections) {
        bytes += rowUnit > 0 ? bytesPerRow(*p.weight) : p.weight->byteSize();
        rows += static_cast<std::size_t>(p.weight->rows());
    }
    // For rows taken in turn this is a weighted mean: 100 rows of 1000 bytes and 300 rows of 2000
    // bytes give 700000 / 400 = 1750. Without rows the sum is returned undivided.
    return rowUnit > 0 || rows == 0 ? bytes : bytes / rows;
}

void Projector::readAheadRows(ThreadPool &pool, int participant, std::span<const Projection> projections,
                              bool aligned, int begin, int end)
{
    std::size_t budget = ThreadPool::kReadAheadBytes;
    ReadAheadList list;
    if (aligned) {
        std::size_t alignedRowBytes = 0;
        for (const Projection &p : projections)
            alignedRowBytes += bytesPerRow(*p.weight);
        // A chunk reads the same rows of every projection, so the budget is divided by their
        // combined row size. The added 1 covers the partly affordable row and keeps at least one
        // row for a non-empty range.
        const int count = std::min<int>(end - begin, static_cast<int>(budget / std::max<std::size_t>(1, alignedRowBytes)) + 1);
        for (const Projection &p : projections)
            list.addRows(*p.weight, begin, begin + count);
    } else {
        int firstRow = 0;
        for (const Projection &p : projections) {
            // Converts loop rows to this projection's rows. With projections of 1000 and 200 rows,
            // the range [900, 1100) becomes [900, 1000) of the first and [0, 100) of the second.
            const int lo = std::max(begin, firstRow) - firstRow;
            const int hi = std::min(end, firstRow + p.weight->rows()) - firstRow;
            // Must advance before the skip below, or the following projections would be placed at
            // the wrong loop rows.
            firstRow += p.weight->rows();
            if (lo >= hi || budget == 0)
                continue;
            const std::size_t perRow = std::max<std::size_t>(1, bytesPerRow(*p.weight));
            const int count = std::min<int>(hi - lo, static_cast<int>(budget / perRow) + 1);
            list.addRows(*p.weight, lo, lo + count);
            // The extra row can cost more than what is left, and an unsigned budget would wrap
            // around, so the subtraction stops at 0: with 1000 bytes left and 300 per row, 4 rows
            // cost 1200.
            budget -= std::min(budget, count * perRow);
        }
    }
    pool.setReadAhead(participant, list.ranges());
}

void Projector::readAheadToken(ThreadPool &pool, std::span<const Projection> projections, int rowUnit)
{
    const int participants = pool.size();
    if (participants < 2 || projections.empty())
        return;
    // As runShared and runPrepared split a decoded token's rows.
    const bool aligned = rowUnit > 0;
    int rows = 0;
    // Aligned projections share one row count, so the last one seen stands for all; otherwise the
    // counts add up.
    for (const Projection &p : projections)
        rows = aligned ? p.weight->rows() : rows + p.weight->rows();
    // These arguments must give the same grain as forRows does for a decoded token, or threads
    // would be told to read rows that belong to another's share.
    const std::size_t rowGrain = tokenRowGrain(pool, rows, rowUnit, grainRowBytes(projections, rowUnit));
    const std::size_t chunks = (static_cast<std::size_t>(rows) + rowGrain - 1) / rowGrain;
    for (int participant = 0; participant < participants; ++participant) {
        const auto [first, last] = ThreadPool::shareOf(chunks, participants, participant);
        // The last chunk may be short, so both ends are clipped: 1000 rows in chunks of 48 make 21
        // chunks, and 21 * 48 = 1008 becomes 1000.
        const int begin = static_cast<int>(std::min<std::size_t>(rows, first * rowGrain));
        const int end = static_cast<int>(std::min<std::size_t>(rows, last * rowGrain));
        readAheadRows(pool, participant, projections, aligned, begin, end);
    }
}

// Used by both the tapered loop and its read-ahead, so their boundaries agree. The projections
// must not be empty and must have equal row counts, as the first one's count is used for all.
TaperedRowChunks Projector::taperedChunks(const ThreadPool &pool, std::span<const Projection> projections,
                                          int rowUnit)
{
    const int rows = projections.front().weight->rows();
    const auto body = static_cast<int>(tokenRowGrain(pool, rows, rowUnit, grainRowBytes(projections, rowUnit)));
    return TaperedRowChunks(rows, pool.size(), body);
}

void Projector::readAheadTapered(ThreadPool &pool, std::span<const Projection> projections, int rowUnit)
{
    const int participants = pool.size();
    if (participants < 2 || projections.empty())
        return;
    const TaperedRowChunks chunks = taperedChunks(pool, projections, rowUnit);
    for (int participant = 0; participant < participants; ++participant) {
        const auto [first, last] = ThreadPool::shareOf(chunks.count(), participants, participant);
        // When last equals count(), first() returns the row count, so the final participant's
        // range needs no clipping.
        readAheadRows(pool, participant, projections, true, chunks.first(static_cast<int>(first)),
                      chunks.first(static_cast<int>(last)));
    }
}

void Projector::forRows(ThreadPool &pool, const KernelTable &kernels, int rows, int grainRows,
                        std::size_t grainRowBytes, int tokens, int rowUnit, FunctionRef<void(int, int)> fn) const
{
    const std::size_t unit = static_cast<std::size_t>(std::max(1, rowUnit));
    // The token count picks the split: small steps use a fixed row grain, larger ones a fixed
    // number of chunks made of whole kernel blocks.
    if (tokens < kInt8GemmMinTokens) {
        const std::size_t rowGrain = tokenRowGrain(pool, grainRows, rowUnit, grainRowBytes);
        pool.parallelFor(static_cast<std::size_t>(rows), rowGrain,
                         [&](std::size_t begin, std::size_t end) { fn(static_cast<int>(begin), static_cast<int>(end)); });
        return;
    }
    // A prompt step: about eight chunks per thread, of whole row blocks, their sizes differing by
    // one block at most. Equal chunks of a rounded-up size would leave some threads' shares a
    // chunk short of the others' (2048 rows of 24-row blocks in chunks of 48: 43 chunks, so
    // 6 for some of 8 threads and 5 for the rest, who then wait).
    const int block = m_precision == ActivationPrecision::Int8 ? kernels.int8GemmRowBlock : 8;
    // The least common multiple keeps both the kernel's blocks and the caller's units whole:
    // blocks of 24 with a unit of 16 give chunks in steps of 48 rows.
    const EvenRowChunks chunks(rows, std::lcm(block, static_cast<int>(unit)), pool.size() * 8);
    // The pool counts chunks here, not rows. Adjacent chunks handed over together form one row
    // range, because each chunk ends where the next begins.
    pool.parallelFor(static_cast<std::size_t>(chunks.count()), 1, [&](std::size_t begin, std::size_t end) {
        fn(chunks.first(static_cast<int>(begin)), chunks.first(static_cast<int>(end)));
    });
}

// With fewer blocks than maxCount there is one chunk per block, so none is empty; zero rows give
// zero chunks.
EvenRowChunks::EvenRowChunks(int rows, int block, int maxCount)
    : m_rows(rows), m_block(block), m_blocks((rows + block - 1) / block), m_count(std::min(m_blocks, maxCount))
{
}

int EvenRowChunks::first(int chunk) const
{
    if (m_count == 0)
        return 0;
    // Spreads the blocks by rounding down: 2048 rows in blocks of 24 are 86 blocks, and over 64
    // chunks the boundaries run 0, 1, 2, 4 blocks. The product is formed in 64 bits so that it
    // cannot overflow an int.
    const long long blocks = static_cast<long long>(chunk) * m_blocks / m_count;
    // The last block may be partial, so the final boundary, 86 * 24 = 2064 in that example, is cut
    // to 2048.
    return static_cast<int>(std::min<long long>(m_rows, blocks * m_block));
}

TaperedRowChunks::TaperedRowChunks(int rows, int participants, int bodyRows)
    : m_rows(std::max(0, rows)), m_participants(std::max(1, participants))
{
    const int body = std::max(kStep, (bodyRows + kStep - 1) / kStep * kStep);
    // The largest share: the rows per participant rounded up to whole steps, and a step more for
    // the shares' own rounding. Its body (all but a chunk's worth of tail) goes in chunks of at
    // most `body` rows.
    const int largest = ((m_rows + m_participants - 1) / m_participants + kStep - 1) / kStep * kStep + kStep;
    m_tailRows = kTailBodies * body;
    // Every share gets the same number of chunks, sized for the largest share, so a chunk's share
    // follows from a division. For 2048 rows, 8 participants and a body of 64, largest is 264 and
    // the tail 128, giving 3 body chunks and 5 tail chunks.
    m_perShare = std::max(0, (largest - m_tailRows + body - 1) / body) + kTailChunks;
}

int TaperedRowChunks::shareFirst(int share) const
{
    // The end is returned unrounded, so rows beyond the last multiple of 8 fall to the last share;
    // first(count()) also ends up here.
    if (share >= m_participants)
        return m_rows;
    // Rounds each start down to a multiple of 8: 1000 rows for 3 participants start at 0, 328 and
    // 664.
    return static_cast<int>(static_cast<long long>(m_rows) * share / m_participants / kStep * kStep);
}

int TaperedRowChunks::first(int chunk) const
{
    const int share = chunk / m_perShare;
    const int index = chunk % m_perShare;
    const int base = shareFirst(share);
    if (index == 0)
        return base;
    const int rows = shareFirst(share + 1) - base;
    const int bodyChunks = m_perShare - kTailChunks;
    // The body ends on a whole step; the tail takes the rest (the last share's may end off a step).
    const int bodyRows = std::max(0, rows - m_tailRows) / kStep * kStep;
    const auto step = [](long long rowsIn) { return static_cast<int>(rowsIn / kStep * kStep); };
    // Index 0 has already returned, so without body chunks this branch is not taken and the
    // division cannot be by zero. A body of 128 rows in 3 chunks ends them at 40, 80 and 128.
    if (index <= bodyChunks)
        return base + step(static_cast<long long>(bodyRows) * index / bodyChunks);
    const int tail = rows - bodyRows;
    // Where the tail's chunks end, in sixteenths of it: 6, 4, 3, 2 and 1 sixteenths.
    static constexpr int kTailEnds[kTailChunks - 1] = {6, 10, 13, 15};
    const int tailIndex = index - bodyChunks;
    // Adding half a step rounds to the nearest multiple of 8. A tail of 128 rows is cut at 48, 80,
    // 104 and 120, leaving chunks of 48, 32, 24, 16 and 8. A tail of 5 rows would round up to 8 at
    // the last cut, so it is limited to the tail.
    return base + bodyRows + std::min(tail, step(tail * static_cast<long long>(kTailEnds[tailIndex - 1]) / 16 + kStep / 2));
}

void Projector::run(ThreadPool &pool, const KernelTable &kernels, const float *x, int tokens, std::size_t ldx,
                    std::span<const Projection> projections)
{
    run(pool, kernels, x, tokens, ldx, projections, [](int, int) {});
}

void Projector::run(ThreadPool &pool, const KernelTable &kernels, const float *x, int tokens, std::size_t ldx,
                    std::span<const Projection> projections, FunctionRef<void(int, int)> finish)
{
    // All inputs are complete before the loop starts, so its chunks only read them.
    const std::vector<QuantInput> inputs = prepare(pool, kernels, x, tokens, ldx, projections);
    loop(pool, kernels, x, tokens, ldx, projections, inputs, finish);
}

void Projector::runPrepared(ThreadPool &pool, const KernelTable &kernels, const float *x, int tokens,
                            std::size_t ldx, const Projection &projection, const QuantInput &input)
{
    runPrepared(pool, kernels, x, tokens, ldx, projection, input, [](int, int) {});
}

void Projector::runPrepared(ThreadPool &pool, const KernelTable &kernels, const float *x, int tokens,
                            std::size_t ldx, const Projection &projection, const QuantInput &input,
                            FunctionRef<void(int, int)> finish)
{
    // Both spans borrow the caller's objects without copying, so these must outlive the loop.
    loop(pool, kernels, x, tokens, ldx, std::span(&projection, 1), std::span(&input, 1), finish);
}

void Projector::runShared(ThreadPool &pool, const KernelTable &kernels, SharedRowInput &shared,
                          const QuantInput &input, std::span<const Projection> projections,
                          FunctionRef<void(int, int)> finish, int rowUnit)
{
    // One input for every projection: no vector of copies between two of a token's loops.
    const std::span<const QuantInput> inputs(&input, 1);
    // rowUnit also decides what finish receives: row indices common to all projections when
    // positive, positions in their concatenated rows when 0.
    if (rowUnit > 0)
        rowAlignedLoop(pool, kernels, input.x, 1, input.ldx, projections, inputs, finish, rowUnit, &shared);
    else
        loop(pool, kernels, input.x, 1, input.ldx, projections, inputs, finish, &shared);
}

void Projector::runSharedTapered(ThreadPool &pool, const KernelTable &kernels, SharedRowInput &shared,
                                 const QuantInput &input, std::span<const Projection> projections,
                                 FunctionRef<void(int, int)> finish, int rowUnit)
{
    // rowUnit only influences the body size here; the boundaries themselves follow the taper's
    // steps of 8 rows.
    rowAlignedLoop(pool, kernels, input.x, 1, input.ldx, projections, std::span(&input, 1), finish, rowUnit, &shared,
                   true);
}

void Projector::loop(ThreadPool &pool, const KernelTable &kernels, const float *x, int tokens, std::size_t ldx,
                     std::span<const Projection> projections, std::span<const QuantInput> inputs,
                     FunctionRef<void(int, int)> finish, SharedRowInput *shared)
{
    int rows = 0;
    for (const Projection &p : projections)
        rows += p.weight->rows();
    forRows(pool, kernels, rows, rows, grainRowBytes(projections, 0), tokens, 1, [&](int begin, int end) {
        // Comes before any product in the chunk, because the shared input is made by the loop's
        // own threads and must be complete before compute reads it.
        if (shared)
            shared->ready();
        // The projections' rows taken in turn: projection i's start at firstRow.
        int firstRow = 0;
        // Stops at the first projection that starts at or past the chunk's end; those lying wholly
        // before the chunk give lo >= hi and are skipped.
        for (std::size_t i = 0; i < projections.size() && firstRow < end; ++i) {
            const int projectionRows = projections[i].weight->rows();
            const int lo = std::max(begin, firstRow) - firstRow;
            const int hi = std::min(end, firstRow + projectionRows) - firstRow;
            firstRow += projectionRows;
            if (lo < hi)
                compute(kernels, x, tokens, ldx, projections[i], inputOf(inputs, i), lo, hi);
        }
        // Runs once per chunk after all its products and biases, with loop rows that may span
        // several projections.
        finish(begin, end);
    });
}

void Projector::runRowAligned(ThreadPool &pool, const KernelTable &kernels, const float *x, int tokens,
                              std::size_t ldx, std::span<const Projection> projections,
                              FunctionRef<void(int, int)> finish, int rowUnit)
{
    const std::vector<QuantInput> inputs = prepare(pool, kernels, x, tokens, ldx, projections);
    rowAlignedLoop(pool, kernels, x, tokens, ldx, projections, inputs, finish, rowUnit);
}

// The first projection's row count bounds the loop for all of them, so the list must not be empty
// and the counts must match.
void Projector::rowAlignedLoop(ThreadPool &pool, const KernelTable &kernels, const float *x, int tokens,
                               std::size_t ldx, std::span<const Projection> projections,
                               std::span<const QuantInput> inputs, FunctionRef<void(int, int)> finish, int rowUnit,
                               SharedRowInput *shared, bool tapered)
{
    const int rows = projections.front().weight->rows();
    const int totalRows = rows * static_cast<int>(projections.size());
    const auto chunk = [&](int begin, int end) {
        if (shared)
            shared->ready();
        for (std::size_t i = 0; i < projections.size(); ++i)
            compute(kernels, x, tokens, ldx, projections[i], inputOf(inputs, i), begin, end);
        finish(begin, end);
    };
    if (tapered) {
        const TaperedRowChunks chunks = taperedChunks(pool, projections, rowUnit);
        pool.parallelFor(static_cast<std::size_t>(chunks.count()), 1, [&](std::size_t first, std::size_t last) {
            const int begin = chunks.first(static_cast<int>(first));
            const int end = chunks.first(static_cast<int>(last));
            // With few rows, neighbouring boundaries can coincide; such chunks are dropped so that
            // neither the products nor finish see an empty range.
            if (begin < end)
                chunk(begin, end);
        });
        return;
    }
    // A chunk computes its rows of every projection. A decoded token's grain is sized for one
    // projection's rows, so that the loop still has about eight chunks per thread (grains sized
    // for all rows gave the 1.5B gate/up loop 28 chunks on 8 threads, whose last ones ran on half
    // of them).
    forRows(pool, kernels, rows, tokens == 1 ? rows : totalRows, grainRowBytes(projections, rowUnit), tokens, rowUnit,
            chunk);
}

} // namespace qm::engine
