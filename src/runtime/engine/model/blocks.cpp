#include "runtime/engine/model/blocks.h"

#include "runtime/engine/kernels/elementwise.h"
#include "runtime/engine/model/prompt_attention.h"
#include "runtime/engine/model/read_ahead.h"
#include "runtime/engine/model/token_rows.h"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace qm::engine {

namespace {

// The per-head norm (when its weights are given) and rotation of one query or key head.
void prepareHead(float *head, const std::vector<float> *norm, const HeadPreparation &prepare, int headDim)
{
    if (norm && !norm->empty())
        rmsNorm(head, norm->data(), prepare.eps, head, headDim);
    applyRope(head, prepare.cos, prepare.sin, headDim);
}

// A decoded token's block output rows [begin, end), just computed into scratch.delta, added to
// the residual stream.
void addToResidual(ForwardScratch &s, int begin, int end)
{
    for (int i = begin; i < end; ++i)
        s.x[i] += s.delta[i];
}

} // namespace

WeightMatrix loadLinear(const TensorStore &store, const ModelConfig &config, const std::string &prefix, int rows,
                        int cols)
{
    return WeightMatrix::load(store, prefix, rows, cols, config.quantizationFor(prefix));
}

AttentionBlock::AttentionBlock(const TensorStore &store, const ModelConfig &config, const std::string &prefix,
                               int layer, const AttentionOptions &options)
    : m_layer(layer)
    , m_heads(config.headCount)
    , m_kvHeads(config.kvHeadCount)
    , m_headDim(config.headDim)
    , m_normEps(static_cast<float>(config.rmsNormEps))
    , m_q(loadLinear(store, config, prefix + ".q_proj", m_heads * m_headDim, config.hiddenSize))
    , m_k(loadLinear(store, config, prefix + ".k_proj", m_kvHeads * m_headDim, config.hiddenSize))
    , m_v(loadLinear(store, config, prefix + ".v_proj", m_kvHeads * m_headDim, config.hiddenSize))
    , m_o(loadLinear(store, config, prefix + ".o_proj", config.hiddenSize, m_heads * m_headDim))
{
    if (options.qkNorm) {
        m_qNorm = loadVector(store, prefix + ".q_norm.weight", m_headDim);
        m_kNorm = loadVector(store, prefix + ".k_norm.weight", m_headDim);
    }
    if (options.qkvBias) {
        m_qBias = loadVector(store, prefix + ".q_proj.bias", m_heads * m_headDim);
        m_kBias = loadVector(store, prefix + ".k_proj.bias", m_kvHeads * m_headDim);
        m_vBias = loadVector(store, prefix + ".v_proj.bias", m_kvHeads * m_headDim);
    }
}

std::size_t AttentionBlock::byteSize() const
{
    return m_q.byteSize() + m_k.byteSize() + m_v.byteSize() + m_o.byteSize() +
           (m_qBias.size() + m_kBias.size() + m_vBias.size() + m_qNorm.size() + m_kNorm.size()) * sizeof(float);
}

void AttentionBlock::run(StepContext &step) const
{
    ForwardScratch &s = step.scratch;
    const int tokens = step.tokens;
    const int qDim = m_heads * m_headDim;
    const int kvDim = m_kvHeads * m_headDim;
    const int hidden = m_q.cols();
    s.q.resize(static_cast<std::size_t>(tokens) * qDim);
    s.mixed.resize(static_cast<std::size_t>(tokens) * qDim);

    // New keys and values go straight into the cache rows of their positions.
    float *keys = step.cache.keys(m_layer, step.start);
    float *values = step.cache.values(m_layer, step.start);
    const auto bias = [](const std::vector<float> &b) { return b.empty() ? nullptr : &b; };
    const Projection qkv[] = {{&m_q, bias(m_qBias), s.q.data(), static_cast<std::size_t>(qDim)},
                              {&m_k, bias(m_kBias), keys, static_cast<std::size_t>(kvDim)},
                              {&m_v, bias(m_vBias), values, static_cast<std::size_t>(kvDim)}};
    s.projector.run(step.pool, step.kernels, s.normed.data(), tokens, hidden, qkv);

    forTokenRows(step.pool, tokens, [&](std::size_t t) {
        const HeadPreparation prepare = headPreparation(s, static_cast<int>(t));
        for (int h = 0; h < m_heads; ++h)
            prepareHead(s.q.data() + static_cast<std::size_t>(t) * qDim + h * m_headDim, prepare.queryNorm, prepare,
                        m_headDim);
        for (int h = 0; h < m_kvHeads; ++h)
            prepareHead(keys + static_cast<std::size_t>(t) * kvDim + h * m_headDim, prepare.keyNorm, prepare,
                        m_headDim);
    });

    attend(step);

    const Projection output[] = {{&m_o, nullptr, s.delta.data(), static_cast<std::size_t>(hidden)}};
    s.projector.run(step.pool, step.kernels, s.mixed.data(), tokens, qDim, output);
}

HeadPreparation AttentionBlock::headPreparation(const ForwardScratch &s, int token) const
{
    const std::size_t half = m_headDim / 2;
    return HeadPreparation{s.cos.data() + token * half, s.sin.data() + token * half, &m_qNorm, &m_kNorm, m_normEps};
}

void AttentionBlock::readAheadToken(ThreadPool &pool) const
{
    const Projection qkv[] = {{&m_q, nullptr, nullptr, 0}, {&m_k, nullptr, nullptr, 0}, {&m_v, nullptr, nullptr, 0}};
    Projector::readAheadToken(pool, qkv);
}

bool AttentionBlock::runToken(StepContext &step, const std::vector<float> &norm, float eps,
                              FunctionRef<void()> readAheadNext) const
{
    ForwardScratch &s = step.scratch;
    const int group = m_q.groupSize();
    const int hidden = m_q.cols();
    const int qDim = m_heads * m_headDim;
    const int kvDim = m_kvHeads * m_headDim;
    if (step.tokens != 1 || s.projector.precision() != ActivationPrecision::Int8 || m_k.groupSize() != group ||
        m_v.groupSize() != group || !SharedRowInput::fits(hidden, group) ||
        !SharedRowInput::fits(qDim, m_o.groupSize()))
        return false;
    s.q.resize(qDim);
    s.mixed.resize(qDim);
    const int pieces = step.pool.size();

    const auto bias = [](const std::vector<float> &b) { return b.empty() ? nullptr : &b; };
    const std::size_t kvWidth = kvDim;
    const Projection qkv[] = {{&m_q, bias(m_qBias), s.q.data(), static_cast<std::size_t>(qDim)},
                              {&m_k, bias(m_kBias), step.cache.keys(m_layer, step.start), kvWidth},
                              {&m_v, bias(m_vBias), step.cache.values(m_layer, step.start), kvWidth}};
    const QuantInput input = s.rowInput->reset(step.kernels, s.x.data(), norm.data(), eps, s.normed.data(), hidden,
                                               group, pieces);
    // Each loop's threads read ahead, as they finish, what they read first in the loop after it.
    readAheadAttention(step, geometry());
    // Each chunk also prefetches its share of the cached rows its thread's attention units read
    // next: those reads wait on memory, these are bound by bandwidth, so they overlap.
    const std::size_t rowGrain =
        Projector::tokenRowGrain(step.pool, qDim + 2 * kvDim, 0, Projector::grainRowBytes(qkv, 0));
    const std::size_t chunks = (qDim + 2 * kvDim + rowGrain - 1) / rowGrain;
    s.projector.runShared(step.pool, step.kernels, *s.rowInput, input, qkv, [&](int begin, int) {
        prefetchAttentionSlice(step, geometry(), begin / rowGrain, chunks);
    });

    const Projection output[] = {{&m_o, nullptr, s.delta.data(), static_cast<std::size_t>(hidden)}};
    Projector::readAheadToken(step.pool, output);
    const HeadPreparation prepare = headPreparation(s, 0);
    const AttentionGeometry g = geometry();
    // The position blocks' merge, per query head, opens the o loop on all of its threads: at the
    // end of the attention loop it ran on the one or two threads that finished last.
    const int mergeHeads = attendTokenUnmerged(step, g, &prepare);

    readAheadNext();
    const QuantInput mixed = s.rowInput->reset(step.kernels, s.mixed.data(), nullptr, 0.0f, nullptr, qDim,
                                               m_o.groupSize(), pieces);
    const auto mergeHead = [&](int head) { mergeTokenHead(step, g, head); };
    if (mergeHeads > 0)
        s.rowInput->setPrepare(mergeHeads, mergeHead);
    s.projector.runShared(step.pool, step.kernels, *s.rowInput, mixed, output,
                          [&](int begin, int end) { addToResidual(s, begin, end); });
    return true;
}

AttentionGeometry AttentionBlock::geometry() const
{
    return AttentionGeometry{m_layer, m_heads, m_kvHeads, m_headDim,
                             1.0f / std::sqrt(static_cast<float>(m_headDim)), 0};
}

void AttentionBlock::attend(StepContext &step) const
{
    attendCached(step, geometry());
}

void attendCached(StepContext &step, const AttentionGeometry &g)
{
    if (step.tokens > 1)
        attendPromptTiles(step, g);
    else
        attendToken(step, g, nullptr);
}

namespace {

// Where a unit of a decoded token's attention over position blocks leaves its softmax state.
struct PartialRows
{
    float *data;
    int blocks;
    int group;
    int headDim;

    static constexpr int kExtra = 2; // max, sum after the output
    float *of(int kv, int block, int h) const
    {
        return data + ((static_cast<std::size_t>(kv) * blocks + block) * group + h) * (headDim + kExtra);
    }
};

// Query head h of key-value head kv, its blocks merged: each block's sum and output rescaled to
// the overall max.
void mergeBlockHead(const KernelTable &k, const PartialRows &partial, int kv, int h, float *mixed)
{
    const int headDim = partial.headDim;
    float max = -INFINITY;
    for (int b = 0; b < partial.blocks; ++b)
        max = std::max(max, partial.of(kv, b, h)[headDim]);
    float *out = mixed + (static_cast<std::size_t>(kv) * partial.group + h) * headDim;
    std::fill(out, out + headDim, 0.0f);
    float sum = 0.0f;
    for (int b = 0; b < partial.blocks; ++b) {
        const float *part = partial.of(kv, b, h);
        if (part[headDim + 1] == 0.0f)
            continue; // a block past this token's positions
        const float factor = std::exp(part[headDim] - max);
        sum += part[headDim + 1] * factor;
        k.axpy(factor, part, out, headDim);
    }
    const float inverse = 1.0f / sum;
    for (int i = 0; i < headDim; ++i)
        out[i] *= inverse;
}

// The blocks of key-value head kv's query heads merged.
void mergeBlocks(const KernelTable &k, const PartialRows &partial, int kv, float *mixed)
{
    for (int h = 0; h < partial.group; ++h)
        mergeBlockHead(k, partial, kv, h, mixed);
}

// How a decoded token's attention splits its positions: `blocks` blocks of `length` positions
// from `lowest` (a sliding-window layer sees only its last g.window positions), so that every
// thread gets a share.
struct PositionBlocks
{
    int lowest;
    int blocks;
    int length;
};

PositionBlocks positionBlocks(const StepContext &step, const AttentionGeometry &g)
{
    const int position = step.start;
    const int lowest = g.window > 0 ? std::max(0, position + 1 - g.window) : 0;
    const int span = position + 1 - lowest;
    const int blocks = std::clamp(span / 64, 1, std::max(1, 2 * step.pool.size() / g.kvHeads));
    return {lowest, blocks, (span + blocks - 1) / blocks};
}

} // namespace

void readAheadAttention(StepContext &step, const AttentionGeometry &g)
{
    const int participants = step.pool.size();
    if (participants < 2)
        return;
    // attendToken's units: one key-value head of one block each, the heads of a block in turn.
    const PositionBlocks split = positionBlocks(step, g);
    const std::size_t units = static_cast<std::size_t>(g.kvHeads) * split.blocks;
    const int kvDim = g.kvHeads * g.headDim;
    const std::size_t rowBytes = static_cast<std::size_t>(kvDim) * sizeof(float);
    constexpr int kRun = 64; // the tile's run of cached rows: keys, then values
    for (int participant = 0; participant < participants; ++participant) {
        const auto [first, last] = ThreadPool::shareOf(units, participants, participant);
        ReadAheadList list;
        if (first < last) {
            const int from = split.lowest + static_cast<int>(first / g.kvHeads) * split.length;
            const int to = std::min(step.start + 1,
                                    split.lowest + static_cast<int>((last - 1) / g.kvHeads + 1) * split.length);
            for (int run = from; run < to; run += kRun) {
                const int rows = std::min(kRun, to - run);
                const float *keys = step.cache.keys(g.layer, run);
                // A ring's rows may wrap around: only rows that lie back to back.
                if (step.cache.keys(g.layer, run + rows - 1) != keys + static_cast<std::size_t>(rows - 1) * kvDim)
                    break;
                list.add(keys, rows * rowBytes);
                list.add(step.cache.values(g.layer, run), rows * rowBytes);
            }
        }
        step.pool.setReadAhead(participant, list.ranges());
    }
}

void prefetchAttentionSlice(const StepContext &step, const AttentionGeometry &g, std::size_t chunk,
                            std::size_t chunks)
{
    const int participants = step.pool.size();
    if (participants < 2 || chunk >= chunks || !step.pool.readAheadEnabled())
        return;
    // The thread whose share holds the chunk, and the chunk's place in that share.
    int owner = 0;
    std::pair<std::size_t, std::size_t> share = ThreadPool::shareOf(chunks, participants, 0);
    while (chunk >= share.second && owner + 1 < participants)
        share = ThreadPool::shareOf(chunks, participants, ++owner);
    const PositionBlocks split = positionBlocks(step, g);
    const auto [firstUnit, lastUnit] =
        ThreadPool::shareOf(static_cast<std::size_t>(g.kvHeads) * split.blocks, participants, owner);
    const auto rowsOf = [&](std::size_t unit) {
        const int begin = split.lowest + static_cast<int>(unit / g.kvHeads) * split.length;
        return std::pair{begin, std::min(step.start + 1, begin + split.length)};
    };
    std::size_t rows = 0;
    for (std::size_t unit = firstUnit; unit < lastUnit; ++unit) {
        const auto [begin, end] = rowsOf(unit);
        rows += static_cast<std::size_t>(std::max(0, end - begin));
    }
    // The first of them only, as many as stay in the thread's L2 beside the products' rows: on
    // few threads a share is far larger, and what is evicted before use is read twice.
    const std::size_t headBytes = static_cast<std::size_t>(g.headDim) * sizeof(float);
    rows = std::min(rows, 2 * ThreadPool::kReadAheadBytes / (2 * headBytes));
    // This chunk's slice of the owner's (unit, position) rows, each one key and one value head.
    const std::size_t sliceCount = share.second - share.first;
    const std::size_t sliceBegin = rows * (chunk - share.first) / sliceCount;
    const std::size_t sliceEnd = rows * (chunk - share.first + 1) / sliceCount;
    std::size_t at = 0;
    for (std::size_t unit = firstUnit; unit < lastUnit && at < sliceEnd; ++unit) {
        const auto [begin, end] = rowsOf(unit);
        const int kv = static_cast<int>(unit % g.kvHeads);
        for (int position = begin; position < end; ++position, ++at) {
            if (at < sliceBegin)
                continue;
            if (at >= sliceEnd)
                break;
            const auto *key = reinterpret_cast<const char *>(step.cache.keys(g.layer, position) + kv * g.headDim);
            const auto *value = reinterpret_cast<const char *>(step.cache.values(g.layer, position) + kv * g.headDim);
            for (std::size_t offset = 0; offset < headBytes; offset += 64) {
                __builtin_prefetch(key + offset, 0, 2);
                __builtin_prefetch(value + offset, 0, 2);
            }
        }
    }
}

namespace {

// attendToken's loop; with mergeInLoop false the blocks' merge is left to mergeTokenHead.
// Returns whether there were several blocks.
bool attendTokenBlocks(StepContext &step, const AttentionGeometry &g, const HeadPreparation *prepare,
                       bool mergeInLoop)
{
    ForwardScratch &s = step.scratch;
    const int headDim = g.headDim;
    const int group = g.heads / g.kvHeads;
    const int width = group * headDim;

    // A unit is one key-value head with the query heads that share it (an AttentionTile of one
    // token, each cached row read once for all of them) and one block of positions. The token
    // splits its positions into blocks so that every thread gets a share; the last unit of a
    // head to finish merges its blocks' partial softmax sums. The units of one block follow each
    // other, so a thread reads whole cached rows (all key-value heads) where it can.
    const int position = step.start;
    const auto [lowest, blocks, blockLength] = positionBlocks(step, g);
    const int newestBlock = (position - lowest) / blockLength;
    const std::size_t units = static_cast<std::size_t>(g.kvHeads) * blocks;
    if (blocks > 1)
        s.partial.resize(units * group * (headDim + PartialRows::kExtra));
    const PartialRows partial{s.partial.data(), blocks, group, headDim};
    std::vector<std::atomic<int>> unitsLeft(blocks > 1 ? g.kvHeads : 0);
    for (auto &left : unitsLeft)
        left.store(blocks, std::memory_order_relaxed);

    step.pool.parallelFor(units, 1, [&](std::size_t begin, std::size_t end) {
        thread_local AttentionTile tile;
        thread_local std::vector<float> queries;
        tile.reshape(1, group, headDim);
        queries.resize(width);
        for (std::size_t unit = begin; unit < end; ++unit) {
            const int kv = static_cast<int>(unit % g.kvHeads);
            const int block = static_cast<int>(unit / g.kvHeads);
            const int blockStart = lowest + block * blockLength;
            if (prepare) {
                const float *q = s.q.data() + static_cast<std::size_t>(kv) * width;
                std::copy(q, q + width, queries.begin());
                for (int h = 0; h < group; ++h)
                    prepareHead(queries.data() + h * headDim, prepare->queryNorm, *prepare, headDim);
                if (block == newestBlock)
                    prepareHead(step.cache.keys(g.layer, position) + kv * headDim, prepare->keyNorm, *prepare, headDim);
            }
            tile.begin(step, g, 0, 1, kv, prepare ? queries.data() : nullptr);
            tile.attend(step, g, blockStart, blockStart + blockLength);
            for (int h = 0; h < group; ++h) {
                const float *out = tile.output(h);
                if (blocks > 1) {
                    float *part = partial.of(kv, block, h);
                    std::copy(out, out + headDim, part);
                    part[headDim] = tile.max(h);
                    part[headDim + 1] = tile.sum(h);
                } else {
                    float *mixed = s.mixed.data() + static_cast<std::size_t>(kv) * width + h * headDim;
                    const float inverse = 1.0f / tile.sum(h);
                    for (int i = 0; i < headDim; ++i)
                        mixed[i] = out[i] * inverse;
                }
            }
            // The other units' partial rows are visible to the one that counts last.
            if (mergeInLoop && blocks > 1 && unitsLeft[kv].fetch_sub(1, std::memory_order_acq_rel) == 1)
                mergeBlocks(step.kernels, partial, kv, s.mixed.data());
        }
    });
    return blocks > 1;
}

} // namespace

void attendToken(StepContext &step, const AttentionGeometry &g, const HeadPreparation *prepare)
{
    attendTokenBlocks(step, g, prepare, true);
}

int attendTokenUnmerged(StepContext &step, const AttentionGeometry &g, const HeadPreparation *prepare)
{
    return attendTokenBlocks(step, g, prepare, false) ? g.heads : 0;
}

void mergeTokenHead(StepContext &step, const AttentionGeometry &g, int head)
{
    const int group = g.heads / g.kvHeads;
    const PartialRows partial{step.scratch.partial.data(), positionBlocks(step, g).blocks, group, g.headDim};
    mergeBlockHead(step.kernels, partial, head / group, head % group, step.scratch.mixed.data());
}

void gatedMultiply(GatedActivation activation, float *gate, const float *up, std::size_t n)
{
    if (activation == GatedActivation::GeluTanh)
        geluTanhMultiply(gate, up, n);
    else
        siluMultiply(gate, up, n);
}

FeedForwardBlock::FeedForwardBlock(const TensorStore &store, const ModelConfig &config, const std::string &prefix,
                                   GatedActivation activation)
    : m_intermediate(config.intermediateSize)
    , m_activation(activation)
    , m_gate(loadLinear(store, config, prefix + ".gate_proj", m_intermediate, config.hiddenSize))
    , m_up(loadLinear(store, config, prefix + ".up_proj", m_intermediate, config.hiddenSize))
    , m_down(loadLinear(store, config, prefix + ".down_proj", config.hiddenSize, m_intermediate))
{
}

std::size_t FeedForwardBlock::bytesPerToken() const
{
    return m_gate.byteSize() + m_up.byteSize() + m_down.byteSize();
}

void FeedForwardBlock::finishGateUp(StepContext &step, int begin, int end, bool quantizeDownInput) const
{
    ForwardScratch &s = step.scratch;
    const std::size_t width = m_intermediate;
    for (int t = 0; t < step.tokens; ++t)
        gatedMultiply(m_activation, s.gate.data() + t * width + begin, s.up.data() + t * width + begin, end - begin);
    if (!quantizeDownInput)
        return;
    if (step.tokens == 1)
        s.downInput.quantizeInt8Columns(step.kernels, begin, end);
    else
        s.downInput.columnsReady(step.kernels, begin, end);
}

void FeedForwardBlock::run(StepContext &step) const
{
    ForwardScratch &s = step.scratch;
    const int tokens = step.tokens;
    const int hidden = m_gate.cols();
    const std::size_t width = m_intermediate;
    s.gate.resize(tokens * width);
    s.up.resize(tokens * width);
    const Projection gateUp[] = {{&m_gate, nullptr, s.gate.data(), width}, {&m_up, nullptr, s.up.data(), width}};
    const Projection down[] = {{&m_down, nullptr, s.delta.data(), static_cast<std::size_t>(hidden)}};
    // Down's int8 input is quantized by the gate/up loop, each chunk the activations it has just
    // computed, instead of by a loop of its own afterwards: a decoded token's chunks hold whole
    // groups; a prompt step's keep their GEMM row blocks, and a group split between two chunks
    // is quantized by the one that finishes it.
    const int downGroup = m_down.groupSize();
    const bool quantizeInLoop = s.projector.precision() == ActivationPrecision::Int8 && downGroup > 0;
    QuantInput downInput;
    if (quantizeInLoop && tokens == 1)
        downInput = s.downInput.reserveInt8Row(s.gate.data(), m_intermediate, downGroup);
    else if (quantizeInLoop)
        downInput = s.downInput.reserveInt8Rows(s.gate.data(), tokens, m_intermediate, width, downGroup);
    s.projector.runRowAligned(
        step.pool, step.kernels, s.normed.data(), tokens, hidden, gateUp,
        [&](int begin, int end) { finishGateUp(step, begin, end, quantizeInLoop); },
        quantizeInLoop && tokens == 1 ? std::max(downGroup, kPairedChunk) : 1);
    if (quantizeInLoop)
        s.projector.runPrepared(step.pool, step.kernels, s.gate.data(), tokens, m_intermediate, down[0], downInput);
    else
        s.projector.run(step.pool, step.kernels, s.gate.data(), tokens, m_intermediate, down);
}

void FeedForwardBlock::readAheadToken(ThreadPool &pool) const
{
    const Projection gateUp[] = {{&m_gate, nullptr, nullptr, 0}, {&m_up, nullptr, nullptr, 0}};
    Projector::readAheadToken(pool, gateUp, std::max(m_down.groupSize(), kPairedChunk));
}

bool FeedForwardBlock::runToken(StepContext &step, const std::vector<float> &norm, float eps,
                                FunctionRef<void()> readAheadNext) const
{
    ForwardScratch &s = step.scratch;
    const int hidden = m_gate.cols();
    const int group = m_gate.groupSize();
    const int downGroup = m_down.groupSize();
    if (step.tokens != 1 || s.projector.precision() != ActivationPrecision::Int8 || m_up.groupSize() != group ||
        !SharedRowInput::fits(hidden, group) || downGroup == 0)
        return false;
    const std::size_t width = m_intermediate;
    s.gate.resize(width);
    s.up.resize(width);
    const Projection gateUp[] = {{&m_gate, nullptr, s.gate.data(), width}, {&m_up, nullptr, s.up.data(), width}};
    const Projection down{&m_down, nullptr, s.delta.data(), static_cast<std::size_t>(hidden)};
    const QuantInput input = s.rowInput->reset(step.kernels, s.x.data(), norm.data(), eps, s.normed.data(), hidden,
                                               group, step.pool.size());
    const QuantInput downInput = s.downInput.reserveInt8Row(s.gate.data(), m_intermediate, downGroup);
    Projector::readAheadToken(step.pool, std::span(&down, 1));
    s.projector.runShared(
        step.pool, step.kernels, *s.rowInput, input, gateUp,
        [&](int begin, int end) { finishGateUp(step, begin, end, true); }, std::max(downGroup, kPairedChunk));
    readAheadNext();
    s.projector.runPrepared(step.pool, step.kernels, s.gate.data(), 1, m_intermediate, down, downInput,
                            [&](int begin, int end) { addToResidual(s, begin, end); });
    return true;
}

} // namespace qm::engine
