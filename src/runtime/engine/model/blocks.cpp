#include "runtime/engine/model/blocks.h"

#include "runtime/engine/kernels/elementwise.h"
#include "runtime/engine/model/prompt_attention.h"
#include "runtime/engine/model/token_rows.h"

#include <algorithm>
#include <cmath>

namespace qm::engine {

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
    const int half = m_headDim / 2;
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

    const auto prepareHead = [&](float *head, const std::vector<float> &norm, const float *cos, const float *sin) {
        if (!norm.empty())
            rmsNorm(head, norm.data(), m_normEps, head, m_headDim);
        applyRope(head, cos, sin, m_headDim);
    };
    forTokenRows(step.pool, tokens, [&](std::size_t t) {
        const float *cos = s.cos.data() + static_cast<std::size_t>(t) * half;
        const float *sin = s.sin.data() + static_cast<std::size_t>(t) * half;
        for (int h = 0; h < m_heads; ++h)
            prepareHead(s.q.data() + static_cast<std::size_t>(t) * qDim + h * m_headDim, m_qNorm, cos, sin);
        for (int h = 0; h < m_kvHeads; ++h)
            prepareHead(keys + static_cast<std::size_t>(t) * kvDim + h * m_headDim, m_kNorm, cos, sin);
    });

    attend(step);

    const Projection output[] = {{&m_o, nullptr, s.delta.data(), static_cast<std::size_t>(hidden)}};
    s.projector.run(step.pool, step.kernels, s.mixed.data(), tokens, qDim, output);
}

void AttentionBlock::attend(StepContext &step) const
{
    attendCached(step, AttentionGeometry{m_layer, m_heads, m_kvHeads, m_headDim,
                                         1.0f / std::sqrt(static_cast<float>(m_headDim)), 0});
}

void attendCached(StepContext &step, const AttentionGeometry &g)
{
    if (step.tokens > 1) {
        attendPromptTiles(step, g);
        return;
    }
    ForwardScratch &s = step.scratch;
    const int tokens = step.tokens;
    const int headDim = g.headDim;
    const int qDim = g.heads * headDim;
    const int group = g.heads / g.kvHeads;
    const KernelTable &k = step.kernels;

    // A decoded token: a unit is one key-value head with the query heads that share it (an
    // AttentionTile of one token, each cached row read once for all of them) and one block of
    // positions. The token splits its positions into blocks so that every thread gets a share;
    // the blocks' partial softmax sums are merged afterwards. A sliding-window layer sees only
    // its last g.window positions.
    const int maxLength = step.start + tokens;
    const auto firstSeen = [&](int length) { return g.window > 0 ? std::max(0, length - g.window) : 0; };
    const int lowest = firstSeen(step.start + 1);
    const int span = maxLength - lowest;
    const int blocks = std::clamp(span / 64, 1, std::max(1, 2 * step.pool.size() / g.kvHeads));
    const int blockLength = (span + blocks - 1) / blocks;
    const std::size_t units = static_cast<std::size_t>(tokens) * g.kvHeads * blocks;
    const std::size_t partialStride = headDim + 2; // output, max, sum
    if (blocks > 1)
        s.partial.resize(units * group * partialStride);

    step.pool.parallelFor(units, 1, [&](std::size_t begin, std::size_t end) {
        AttentionTile tile(1, group, headDim);
        for (std::size_t unit = begin; unit < end; ++unit) {
            const int t = static_cast<int>(unit / (g.kvHeads * blocks));
            const int kv = static_cast<int>(unit / blocks % g.kvHeads);
            const int block = static_cast<int>(unit % blocks);
            const int blockStart = lowest + block * blockLength;
            tile.begin(step, g, t, 1, kv);
            tile.attend(step, g, blockStart, blockStart + blockLength);
            for (int h = 0; h < group; ++h) {
                const float *out = tile.output(h);
                if (blocks > 1) {
                    float *partial = s.partial.data() + (unit * group + h) * partialStride;
                    std::copy(out, out + headDim, partial);
                    partial[headDim] = tile.max(h);
                    partial[headDim + 1] = tile.sum(h);
                } else {
                    float *mixed = s.mixed.data() + static_cast<std::size_t>(t) * qDim + (kv * group + h) * headDim;
                    const float inverse = 1.0f / tile.sum(h);
                    for (int i = 0; i < headDim; ++i)
                        mixed[i] = out[i] * inverse;
                }
            }
        }
    });
    if (blocks == 1)
        return;

    // Merge the blocks of each head: rescale each block's sum and output to the overall max.
    for (int t = 0; t < tokens; ++t) {
        for (int head = 0; head < g.heads; ++head) {
            const int kv = head / group;
            const int h = head % group;
            const auto partialOf = [&](int block) {
                const std::size_t unit = (static_cast<std::size_t>(t) * g.kvHeads + kv) * blocks + block;
                return s.partial.data() + (unit * group + h) * partialStride;
            };
            float max = -INFINITY;
            for (int b = 0; b < blocks; ++b)
                max = std::max(max, partialOf(b)[headDim]);
            float *out = s.mixed.data() + static_cast<std::size_t>(t) * qDim + head * headDim;
            std::fill(out, out + headDim, 0.0f);
            float sum = 0.0f;
            for (int b = 0; b < blocks; ++b) {
                const float *part = partialOf(b);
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
    }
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
    // A decoded token's int8 input to down is quantized by the gate/up loop, each chunk the
    // activations it has just computed (whole groups), instead of by one thread afterwards.
    const int downGroup = m_down.groupSize();
    const bool quantizeInLoop = tokens == 1 && s.projector.precision() == ActivationPrecision::Int8 && downGroup > 0;
    QuantInput downInput;
    if (quantizeInLoop)
        downInput = s.downInput.reserveInt8Row(s.gate.data(), m_intermediate, downGroup);
    s.projector.runRowAligned(
        step.pool, step.kernels, s.normed.data(), tokens, hidden, gateUp,
        [&](int begin, int end) {
            for (int t = 0; t < tokens; ++t)
                gatedMultiply(m_activation, s.gate.data() + t * width + begin, s.up.data() + t * width + begin,
                              end - begin);
            if (quantizeInLoop)
                s.downInput.quantizeInt8Columns(step.kernels, begin, end);
        },
        quantizeInLoop ? std::max(downGroup, kPairedChunk) : 1);
    if (quantizeInLoop)
        s.projector.runPrepared(step.pool, step.kernels, s.gate.data(), tokens, m_intermediate, down[0], downInput);
    else
        s.projector.run(step.pool, step.kernels, s.gate.data(), tokens, m_intermediate, down);
}

} // namespace qm::engine
