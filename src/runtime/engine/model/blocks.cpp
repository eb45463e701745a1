#include "runtime/engine/model/blocks.h"

#include "runtime/engine/kernels/elementwise.h"
#include "runtime/engine/model/prompt_attention.h"
#include "runtime/engine/model/read_ahead.h"
#include "runtime/engine/model/token_rows.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace qm::engine {

namespace {

// A decoded token's block output rows [begin, end), just computed into scratch.delta, added to
// the residual stream; the norm blocks they complete are summed for the next block's norm.
void addToResidual(ForwardScratch &s, int begin, int end)
{
    for (int i = begin; i < end; ++i)
        s.x[i] += s.delta[i];
    s.rowSquares.rowsWritten(begin, end);
}

// The norm of a decoded token's input starts from the sums the block before made, when it did.
void takeNormSums(ForwardScratch &s, const TokenHandoff &from)
{
    if (from.normSums)
        s.rowInput->useBlockSums(s.rowSquares.sums());
}

} // namespace

void prepareHead(float *head, const std::vector<float> *norm, const HeadPreparation &prepare, int headDim)
{
    if (norm && !norm->empty())
        rmsNorm(head, norm->data(), prepare.eps, head, headDim);
    applyRope(head, prepare.cos, prepare.sin, headDim);
}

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

void AttentionBlock::readAheadAttentionToken(StepContext &step) const
{
    readAheadAttention(step, geometry());
}

bool AttentionBlock::runToken(StepContext &step, const std::vector<float> &norm, float eps,
                              FunctionRef<void()> readAheadNext, const TokenHandoff &from) const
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
    takeNormSums(s, from);
    // Each loop's threads read ahead, as they finish, what they read first in the loop after it.
    if (!from.attentionReadAhead)
        readAheadAttention(step, geometry());
    // Each chunk also prefetches its share of the cached rows its thread's attention units read
    // next: those reads wait on memory, these are bound by bandwidth, so they overlap.
    const std::size_t rowGrain =
        Projector::tokenRowGrain(step.pool, qDim + 2 * kvDim, 0, Projector::grainRowBytes(qkv, 0));
    const std::size_t chunks = (qDim + 2 * kvDim + rowGrain - 1) / rowGrain;
    // The chunk that completes a head of the new key row norms and rotates it (the attention's
    // units share a head's rows out by query rows, so none of them may do it).
    const HeadPreparation prepare = headPreparation(s, 0);
    float *newKeys = step.cache.keys(m_layer, step.start);
    s.keyArrivals.expect(kvDim, m_headDim);
    // Each loop's caller sets the read-ahead of the loop after next while its threads finish.
    const Projection output[] = {{&m_o, nullptr, s.delta.data(), static_cast<std::size_t>(hidden)}};
    const auto readAheadOutputRows = [&] { Projector::readAheadToken(step.pool, output); };
    ThreadPool::CallerWork readAheadOutput(step.pool, readAheadOutputRows);
    s.projector.runShared(step.pool, step.kernels, *s.rowInput, input, qkv, [&](int begin, int end) {
        const int from = std::max(begin, qDim) - qDim;
        const int to = std::min(end, qDim + kvDim) - qDim;
        if (from < to) {
            s.keyArrivals.arrived(from, to, [&](int first, int last) {
                for (int head = first; head < last; head += m_headDim)
                    prepareHead(newKeys + head, prepare.keyNorm, prepare, m_headDim);
            });
        }
        prefetchAttentionSlice(step, geometry(), begin / rowGrain, chunks);
    });
    s.keyArrivals.finished();
    readAheadOutput.finish();

    const AttentionGeometry g = geometry();
    // The position blocks' merge, per query head, opens the o loop on all of its threads: at the
    // end of the attention loop it ran on the one or two threads that finished last. The thread
    // that merges a head also quantizes its columns of o's input.
    ThreadPool::CallerWork readAheadAfterOutput(step.pool, readAheadNext);
    const int mergeHeads = attendTokenUnmerged(step, g, &prepare);
    readAheadAfterOutput.finish();

    const QuantInput mixed = s.rowInput->reset(step.kernels, s.mixed.data(), nullptr, 0.0f, nullptr, qDim,
                                               m_o.groupSize(), pieces);
    const auto mergeHead = [&](int head) { mergeTokenHead(step, g, head); };
    if (mergeHeads > 0)
        s.rowInput->setPrepareColumns(mergeHeads, mergeHead);
    s.rowSquares.expect(s.x.data(), hidden);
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

int FeedForwardBlock::downInputUnit() const
{
    return std::lcm(std::max(1, m_down.groupSize()), kPairedChunk);
}

void FeedForwardBlock::finishGateUp(StepContext &step, int begin, int end, DownInput downInput) const
{
    ForwardScratch &s = step.scratch;
    const std::size_t width = m_intermediate;
    for (int t = 0; t < step.tokens; ++t)
        gatedMultiply(m_activation, s.gate.data() + t * width + begin, s.up.data() + t * width + begin, end - begin);
    switch (downInput) {
    case DownInput::None:
        break;
    case DownInput::Whole:
        s.downInput.quantizeInt8Columns(step.kernels, begin, end);
        break;
    case DownInput::Arrivals:
        s.downArrivals.arrived(begin, end, [&](int first, int last) {
            s.downInput.quantizeInt8Columns(step.kernels, first, last);
        });
        break;
    case DownInput::Rows:
        s.downInput.columnsReady(step.kernels, begin, end);
        break;
    }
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
    const DownInput made = !quantizeInLoop ? DownInput::None : tokens == 1 ? DownInput::Whole : DownInput::Rows;
    s.projector.runRowAligned(
        step.pool, step.kernels, s.normed.data(), tokens, hidden, gateUp,
        [&](int begin, int end) { finishGateUp(step, begin, end, made); },
        quantizeInLoop && tokens == 1 ? downInputUnit() : 1);
    if (quantizeInLoop)
        s.projector.runPrepared(step.pool, step.kernels, s.gate.data(), tokens, m_intermediate, down[0], downInput);
    else
        s.projector.run(step.pool, step.kernels, s.gate.data(), tokens, m_intermediate, down);
}

void FeedForwardBlock::readAheadToken(ThreadPool &pool) const
{
    const Projection gateUp[] = {{&m_gate, nullptr, nullptr, 0}, {&m_up, nullptr, nullptr, 0}};
    Projector::readAheadTapered(pool, gateUp, downInputUnit());
}

bool FeedForwardBlock::runToken(StepContext &step, const std::vector<float> &norm, float eps,
                                FunctionRef<void()> readAheadNext, const TokenHandoff &from) const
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
    takeNormSums(s, from);
    const QuantInput downInput = s.downInput.reserveInt8Row(s.gate.data(), m_intermediate, downGroup);
    Projector::readAheadToken(step.pool, std::span(&down, 1));
    // The loop's chunks end in short ones, so its threads finish close together; a unit of down's
    // input split between two chunks is quantized by the one that completes it.
    s.downArrivals.expect(m_intermediate, downInputUnit());
    ThreadPool::CallerWork readAheadAfterDown(step.pool, readAheadNext);
    s.projector.runSharedTapered(
        step.pool, step.kernels, *s.rowInput, input, gateUp,
        [&](int begin, int end) { finishGateUp(step, begin, end, DownInput::Arrivals); }, downInputUnit());
    s.downArrivals.finished();
    readAheadAfterDown.finish();
    s.rowSquares.expect(s.x.data(), hidden);
    s.projector.runPrepared(step.pool, step.kernels, s.gate.data(), 1, m_intermediate, down, downInput,
                            [&](int begin, int end) { addToResidual(s, begin, end); });
    return true;
}

} // namespace qm::engine
