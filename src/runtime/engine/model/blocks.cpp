#include "runtime/engine/model/blocks.h"

#include "runtime/engine/kernels/elementwise.h"

#include <cmath>

namespace qm::engine {

WeightMatrix loadLinear(const TensorStore &store, const ModelConfig &config, const std::string &prefix, int rows,
                        int cols)
{
    return WeightMatrix::load(store, prefix, rows, cols, config.quantizationFor(prefix));
}

AttentionBlock::AttentionBlock(const TensorStore &store, const ModelConfig &config, const std::string &prefix,
                               int layer, bool biases)
    : m_layer(layer)
    , m_heads(config.headCount)
    , m_kvHeads(config.kvHeadCount)
    , m_headDim(config.headDim)
    , m_q(loadLinear(store, config, prefix + ".q_proj", m_heads * m_headDim, config.hiddenSize))
    , m_k(loadLinear(store, config, prefix + ".k_proj", m_kvHeads * m_headDim, config.hiddenSize))
    , m_v(loadLinear(store, config, prefix + ".v_proj", m_kvHeads * m_headDim, config.hiddenSize))
    , m_o(loadLinear(store, config, prefix + ".o_proj", config.hiddenSize, m_heads * m_headDim))
{
    if (biases) {
        m_qBias = loadVector(store, prefix + ".q_proj.bias", m_heads * m_headDim);
        m_kBias = loadVector(store, prefix + ".k_proj.bias", m_kvHeads * m_headDim);
        m_vBias = loadVector(store, prefix + ".v_proj.bias", m_kvHeads * m_headDim);
    }
}

std::size_t AttentionBlock::byteSize() const
{
    return m_q.byteSize() + m_k.byteSize() + m_v.byteSize() + m_o.byteSize() +
           (m_qBias.size() + m_kBias.size() + m_vBias.size()) * sizeof(float);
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

    for (int t = 0; t < tokens; ++t) {
        const float *cos = s.cos.data() + static_cast<std::size_t>(t) * half;
        const float *sin = s.sin.data() + static_cast<std::size_t>(t) * half;
        for (int h = 0; h < m_heads; ++h)
            applyRope(s.q.data() + static_cast<std::size_t>(t) * qDim + h * m_headDim, cos, sin, m_headDim);
        for (int h = 0; h < m_kvHeads; ++h)
            applyRope(keys + static_cast<std::size_t>(t) * kvDim + h * m_headDim, cos, sin, m_headDim);
    }

    const float scale = 1.0f / std::sqrt(static_cast<float>(m_headDim));
    const int group = m_heads / m_kvHeads;
    const KvCache &cache = step.cache;
    const KernelTable &k = step.kernels;
    const std::size_t pairs = static_cast<std::size_t>(tokens) * m_heads;
    step.pool.parallelFor(pairs, tokens > 1 ? 4 : 1, [&](std::size_t begin, std::size_t end) {
        std::vector<float> scores(step.start + tokens);
        for (std::size_t pair = begin; pair < end; ++pair) {
            const int t = static_cast<int>(pair / m_heads);
            const int h = static_cast<int>(pair % m_heads);
            const int kvOffset = (h / group) * m_headDim;
            const int length = step.start + t + 1; // causal: this token and every earlier one
            const float *q = s.q.data() + static_cast<std::size_t>(t) * qDim + h * m_headDim;
            for (int p = 0; p < length; ++p)
                scores[p] = k.dot(q, cache.keys(m_layer, p) + kvOffset, m_headDim) * scale;
            softmax(scores.data(), length);
            float *out = s.mixed.data() + static_cast<std::size_t>(t) * qDim + h * m_headDim;
            std::fill(out, out + m_headDim, 0.0f);
            for (int p = 0; p < length; ++p)
                k.axpy(scores[p], cache.values(m_layer, p) + kvOffset, out, m_headDim);
        }
    });

    const Projection output[] = {{&m_o, nullptr, s.delta.data(), static_cast<std::size_t>(hidden)}};
    s.projector.run(step.pool, step.kernels, s.mixed.data(), tokens, qDim, output);
}

FeedForwardBlock::FeedForwardBlock(const TensorStore &store, const ModelConfig &config, const std::string &prefix)
    : m_intermediate(config.intermediateSize)
    , m_gate(loadLinear(store, config, prefix + ".gate_proj", m_intermediate, config.hiddenSize))
    , m_up(loadLinear(store, config, prefix + ".up_proj", m_intermediate, config.hiddenSize))
    , m_down(loadLinear(store, config, prefix + ".down_proj", config.hiddenSize, m_intermediate))
{
}

std::size_t FeedForwardBlock::byteSize() const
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
    s.projector.runRowAligned(step.pool, step.kernels, s.normed.data(), tokens, hidden, gateUp, [&](int begin, int end) {
        for (int t = 0; t < tokens; ++t)
            siluMultiply(s.gate.data() + t * width + begin, s.up.data() + t * width + begin, end - begin);
    });
    const Projection down[] = {{&m_down, nullptr, s.delta.data(), static_cast<std::size_t>(hidden)}};
    s.projector.run(step.pool, step.kernels, s.gate.data(), tokens, m_intermediate, down);
}

} // namespace qm::engine
