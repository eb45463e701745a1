/*
 * Computes attention and expert routing for a decoder layer, with scratch buffers as the link to
 * the caller. The attention projects normalised rows to queries, keys and values, stores the
 * latter two in the cache, attends over it and projects the mix back to the hidden size. The
 * router normalises the residual stream itself, projects it to one logit per expert and leaves
 * weighted choices for the expert block. Both split their row work over the pool and finish each
 * stage before the next reads it.
 */
#include "runtime/engine/model/gemma4_blocks.h"

#include "runtime/engine/kernels/elementwise.h"
#include "runtime/engine/model/token_rows.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace qm::engine {

// The head size comes from the layer's shape, not from hiddenSize / headCount, so the query width
// may differ from the hidden size and o_proj maps it back.
Gemma4Attention::Gemma4Attention(const TensorStore &store, const ModelConfig &config, const std::string &prefix,
                                 int layer, const Gemma4AttentionShape &shape)
    : m_layer(layer)
    , m_heads(config.headCount)
    , m_kvHeads(shape.kvHeads)
    , m_headDim(shape.headDim)
    , m_window(shape.window)
    , m_normEps(static_cast<float>(config.rmsNormEps))
    , m_q(loadLinear(store, config, prefix + ".q_proj", m_heads * m_headDim, config.hiddenSize))
    , m_k(loadLinear(store, config, prefix + ".k_proj", m_kvHeads * m_headDim, config.hiddenSize))
    , m_o(loadLinear(store, config, prefix + ".o_proj", config.hiddenSize, m_heads * m_headDim))
    , m_qNorm(loadVector(store, prefix + ".q_norm.weight", m_headDim))
    , m_kNorm(loadVector(store, prefix + ".k_norm.weight", m_headDim))
    , m_unit(m_headDim, 1.0f)
{
    if (!shape.valuesFromKeys)
        m_v = loadLinear(store, config, prefix + ".v_proj", m_kvHeads * m_headDim, config.hiddenSize);
}

std::size_t Gemma4Attention::byteSize() const
{
    return m_q.byteSize() + m_k.byteSize() + (m_v ? m_v->byteSize() : 0) + m_o.byteSize() +
           (m_qNorm.size() + m_kNorm.size()) * sizeof(float);
}

void Gemma4Attention::run(StepContext &step, const float *cos, const float *sin, const int *seenEnd) const
{
    ForwardScratch &s = step.scratch;
    const int tokens = step.tokens;
    const std::size_t qDim = static_cast<std::size_t>(m_heads) * m_headDim;
    const std::size_t kvDim = static_cast<std::size_t>(m_kvHeads) * m_headDim;
    const int hidden = m_q.cols();
    const int half = m_headDim / 2;
    s.q.resize(tokens * qDim);
    s.mixed.resize(tokens * qDim);
    s.keys.resize(tokens * kvDim);
    s.values.resize(tokens * kvDim);

    // Keys and values are computed aside: a sliding layer's ring may wrap inside the step.
    std::vector<Projection> products = {{&m_q, nullptr, s.q.data(), qDim}, {&m_k, nullptr, s.keys.data(), kvDim}};
    if (m_v)
        products.push_back({&*m_v, nullptr, s.values.data(), kvDim});
    s.projector.run(step.pool, step.kernels, s.normed.data(), tokens, hidden, products);

    // Within a row the order is fixed: values are copied before the loops change the keys in
    // place, and rotary follows the norm. Values are normalised but never rotated.
    forTokenRows(step.pool, tokens, [&](std::size_t t) {
        const float *c = cos + t * half;
        const float *sn = sin + t * half;
        float *q = s.q.data() + t * qDim;
        float *k = s.keys.data() + t * kvDim;
        float *v = s.values.data() + t * kvDim;
        if (!m_v)
            std::copy_n(k, kvDim, v); // the raw k_proj output, before k_norm
        for (int h = 0; h < m_heads; ++h) {
            rmsNorm(q + h * m_headDim, m_qNorm.data(), m_normEps, q + h * m_headDim, m_headDim);
            applyRope(q + h * m_headDim, c, sn, m_headDim);
        }
        // There may be fewer key-value heads than query heads, so they need a loop of their own.
        for (int h = 0; h < m_kvHeads; ++h) {
            rmsNorm(k + h * m_headDim, m_kNorm.data(), m_normEps, k + h * m_headDim, m_headDim);
            applyRope(k + h * m_headDim, c, sn, m_headDim);
            rmsNorm(v + h * m_headDim, m_unit.data(), m_normEps, v + h * m_headDim, m_headDim);
        }
        // The cache slot counts from the step's start, whatever positions the caller used for the
        // angles.
        const int position = step.start + static_cast<int>(t);
        std::copy_n(k, kvDim, step.cache.keys(m_layer, position));
        std::copy_n(v, kvDim, step.cache.values(m_layer, position));
    });

    // Runs only after the row loop has ended, since a token may attend to keys that another thread
    // stored in this step. The result lands in s.mixed, which o_proj reads next.
    attendCached(step, AttentionGeometry{m_layer, m_heads, m_kvHeads, m_headDim, 1.0f, m_window, seenEnd});

    const Projection output[] = {{&m_o, nullptr, s.delta.data(), static_cast<std::size_t>(hidden)}};
    s.projector.run(step.pool, step.kernels, s.mixed.data(), tokens, qDim, output);
}

Gemma4Router::Gemma4Router(const TensorStore &store, const ModelConfig &config, const std::string &prefix,
                           int experts, int topK)
    : m_experts(experts)
    , m_topK(topK)
    , m_normEps(static_cast<float>(config.rmsNormEps))
    , m_proj(loadLinear(store, config, prefix + ".proj", experts, config.hiddenSize))
    , m_inputScale(loadVector(store, prefix + ".scale", config.hiddenSize))
    , m_expertScale(loadVector(store, prefix + ".per_expert_scale", experts))
{
    // Folding 1 / sqrt(hidden) into the scale once lets rmsNorm apply both factors as its weight.
    // For hidden 1024 the root is 0.03125, so a stored scale of 2 becomes 0.0625.
    const float root = static_cast<float>(1.0 / std::sqrt(static_cast<double>(config.hiddenSize)));
    for (float &v : m_inputScale)
        v *= root;
}

std::size_t Gemma4Router::byteSize() const
{
    return m_proj.byteSize() + (m_inputScale.size() + m_expertScale.size()) * sizeof(float);
}

void Gemma4Router::run(StepContext &step) const
{
    ForwardScratch &s = step.scratch;
    ExpertScratch &e = s.experts;
    const int tokens = step.tokens;
    const std::size_t hidden = m_inputScale.size();
    forTokenRows(step.pool, tokens, [&](std::size_t t) {
        // This overwrites s.normed, so a caller that needs its own normalised rows must compute
        // them after the router has run.
        rmsNorm(s.x.data() + t * hidden, m_inputScale.data(), m_normEps, s.normed.data() + t * hidden, hidden);
    });
    e.routerLogits.resize(static_cast<std::size_t>(tokens) * m_experts);
    const Projection router[] = {{&m_proj, nullptr, e.routerLogits.data(), static_cast<std::size_t>(m_experts)}};
    s.projector.run(step.pool, step.kernels, s.normed.data(), tokens, static_cast<int>(hidden), router);

    e.choices.resize(static_cast<std::size_t>(tokens) * m_topK);
    step.pool.parallelFor(static_cast<std::size_t>(tokens), kTokenRowGrain, [&](std::size_t begin, std::size_t end) {
        // These work vectors are created per chunk, so threads never share them.
        std::vector<int> order(m_experts);
        std::vector<float> chosen(m_topK);
        for (std::size_t t = begin; t < end; ++t) {
            const float *logits = e.routerLogits.data() + t * m_experts;
            std::iota(order.begin(), order.end(), 0);
            // Sorting raw logits gives the same order as sorting probabilities, so the softmax is
            // needed only for the chosen ones.
            std::partial_sort(order.begin(), order.begin() + m_topK, order.end(), [&](int a, int b) {
                return logits[a] > logits[b] || (logits[a] == logits[b] && a < b);
            });
            for (int i = 0; i < m_topK; ++i)
                chosen[i] = logits[order[i]];
            float max = 0.0f;
            // Exponentials are taken relative to the largest logit, which avoids overflow. Chosen
            // logits 2 and 1 give 1 and 0.368, so the weights are 0.731 and 0.269; an expert scale
            // of 0.5 halves the first to 0.366. The final weights therefore need not sum to 1.
            const float sum = expAboveMax(chosen.data(), m_topK, max);
            for (int i = 0; i < m_topK; ++i)
                e.choices[t * m_topK + i] = {order[i], chosen[i] / sum * m_expertScale[order[i]]};
        }
    });
}

} // namespace qm::engine
