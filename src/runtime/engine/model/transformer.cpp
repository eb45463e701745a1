/*
 * Loads a decoder's weights and runs its forward steps. A step is checked, its tokens become
 * residual rows in the scratch's x, and each layer adds an attention and a feed-forward result to
 * them before the final norm and head write logits. Each block is first offered the step through
 * runToken, which does norm, block and residual add in one go; when it declines, the general path
 * normalizes x into normed, runs the block into delta and adds delta back. A handoff carries from
 * layer to layer what the previous one already prepared.
 */
#include "runtime/engine/model/transformer.h"

#include "runtime/engine/engine_error.h"
#include "runtime/engine/kernels/elementwise.h"
#include "runtime/engine/model/token_rows.h"
#include "runtime/engine/model/top_logit.h"

#include <algorithm>

namespace qm::engine {

namespace {

std::variant<FeedForwardBlock, MoeBlock> feedForward(const TensorStore &store, const ModelConfig &config,
                                                     const std::string &prefix, bool sparse)
{
    if (sparse)
        return MoeBlock(store, config, prefix);
    return FeedForwardBlock(store, config, prefix);
}

} // namespace

Transformer::Transformer(const ModelConfig &config, const TensorStore &store, const TransformerOptions &options)
    : m_config(config)
    , m_rope(config)
    , m_embedding(loadLinear(store, config, options.weightPrefix + "model.embed_tokens", config.vocabSize,
                             config.hiddenSize))
{
    const int hidden = config.hiddenSize;
    const std::string &top = options.weightPrefix;
    m_layers.reserve(config.layerCount);
    for (int i = 0; i < config.layerCount; ++i) {
        const std::string prefix = top + "model.layers." + std::to_string(i);
        m_layers.push_back(Layer{loadVector(store, prefix + ".input_layernorm.weight", hidden),
                                 loadVector(store, prefix + ".post_attention_layernorm.weight", hidden),
                                 AttentionBlock(store, config, prefix + ".self_attn", i, options.attention),
                                 feedForward(store, config, prefix + ".mlp", options.sparseExperts && config.isSparseLayer(i))});
    }
    m_finalNorm = loadVector(store, top + "model.norm.weight", hidden);
    // A separate head is loaded when the config asks for one, and also when a tied config still
    // comes with an lm_head tensor. Otherwise m_head stays null and its users fall back to
    // m_embedding.
    if (!config.tieWordEmbeddings || store.find(top + "lm_head.weight"))
        m_head = std::make_unique<WeightMatrix>(loadLinear(store, config, top + "lm_head", config.vocabSize, hidden));
}

// Layers, embedding and final norm stay empty, so a subclass has to override forward() and
// weightBytesPerToken(); makeCache() and beginStep() need only the config.
Transformer::Transformer(const ModelConfig &config)
    : m_config(config)
    , m_rope(config)
{
}

KvCache Transformer::makeCache(int capacity) const
{
    // A cached row is sized by the key-value heads, not the query heads: 2 key-value heads of 128
    // give 256 floats per position.
    return KvCache(m_config.layerCount, m_config.kvHeadCount * m_config.headDim, capacity);
}

void Transformer::beginStep(std::span<const std::int32_t> tokenIds, int start, KvCache &cache, ForwardScratch &s) const
{
    const int tokens = static_cast<int>(tokenIds.size());
    // Both checks come before cache.beginStep(), so a rejected step throws with the cache
    // untouched. Filling the cache exactly is allowed: start 10 with 6 tokens fits a capacity of
    // 16.
    if (start + tokens > cache.capacity())
        throw EngineError("positions up to " + std::to_string(start + tokens) + " exceed the context length " +
                          std::to_string(cache.capacity()));
    for (const auto id : tokenIds) {
        if (id < 0 || id >= m_config.vocabSize)
            throw EngineError("token id " + std::to_string(id) + " is outside the vocabulary of " +
                              std::to_string(m_config.vocabSize));
    }
    cache.beginStep(start, tokens);
    // Cleared up front so that a step cancelled midway does not leave the previous step's pick
    // behind.
    s.topToken = -1;
    const std::size_t rows = static_cast<std::size_t>(tokens) * m_config.hiddenSize;
    s.x.resize(rows);
    s.normed.resize(rows);
    s.delta.resize(rows);
}

std::size_t Transformer::weightBytesPerToken() const
{
    std::size_t bytes = 0;
    // The two hidden-size float vectors are the layer's norms. The feed-forward block reports its
    // own figure, because sparse experts need not read all their weights for one token.
    for (const auto &layer : m_layers)
        bytes += layer.attention.byteSize() + 2 * m_config.hiddenSize * sizeof(float) +
                 std::visit([](const auto &block) { return block.bytesPerToken(); }, layer.feedForward);
    bytes += m_finalNorm.size() * sizeof(float);
    const WeightMatrix &head = m_head ? *m_head : m_embedding;
    // The head is read whole for each token, the embedding only for one row, hence the division by
    // the vocabulary size. With tied weights the same matrix counts in both roles.
    return bytes + head.byteSize() + m_embedding.byteSize() / m_config.vocabSize;
}

// Writes to normed and leaves x alone, since x is the residual that the block's delta is added to
// afterwards.
void Transformer::normalize(const std::vector<float> &weight, ForwardScratch &s, ThreadPool &pool, int tokens) const
{
    const std::size_t hidden = m_config.hiddenSize;
    forTokenRows(pool, tokens, [&](std::size_t t) {
        rmsNorm(s.x.data() + t * hidden, weight.data(), static_cast<float>(m_config.rmsNormEps),
                s.normed.data() + t * hidden, hidden);
    });
}

bool Transformer::forward(std::span<const std::int32_t> tokenIds, int start, KvCache &cache, ForwardScratch &s,
                          ThreadPool &pool, bool allLogits, float *logits, const std::atomic<bool> *cancel) const
{
    // Goes through the virtual overload, so a subclass that overrides it also serves plain token
    // steps.
    return forward(ForwardInput{.tokens = tokenIds}, start, cache, s, pool, allLogits, logits, cancel);
}

bool Transformer::forward(const ForwardInput &input, int start, KvCache &cache, ForwardScratch &s, ThreadPool &pool,
                          bool allLogits, float *logits, const std::atomic<bool> *cancel) const
{
    const std::span<const std::int32_t> tokenIds = input.tokens;
    const int tokens = static_cast<int>(tokenIds.size());
    const std::size_t hidden = m_config.hiddenSize;
    // An empty step returns before beginStep(), so the cache, the logits and the previous topToken
    // stay as they were.
    if (tokens == 0)
        return true;
    if ((!input.embeddingRows.empty() && input.embeddingRows.size() != tokenIds.size()) ||
        (!input.positions.empty() && input.positions.size() != tokenIds.size()))
        throw EngineError("a forward step's embedding rows or positions do not match its " +
                          std::to_string(tokens) + " tokens");
    beginStep(tokenIds, start, cache, s);
    const std::size_t half = m_rope.halfDim();
    s.cos.resize(tokens * half);
    s.sin.resize(tokens * half);
    // A prompt step's rows over the pool: dequantizing 512 rows on the caller alone took about 2%
    // of a 1.5B step while the other threads waited.
    forTokenRows(pool, tokens, [&](std::size_t t) {
        const float *row = input.embeddingRows.empty() ? nullptr : input.embeddingRows[t];
        if (row)
            std::copy(row, row + hidden, s.x.data() + t * hidden);
        else
            m_embedding.rowToFloat(tokenIds[t], s.x.data() + t * hidden);
        // Explicit positions change only the rotary angles; keys and values still go to the cache
        // rows counted from start.
        if (input.positions.empty())
            m_rope.angles(start + static_cast<int>(t), s.cos.data() + t * half, s.sin.data() + t * half);
        else
            m_rope.angles(input.positions[t], s.cos.data() + t * half, s.sin.data() + t * half);
    });

    StepContext step{pool, kernels(), s, cache, tokens, start};
    const auto addDelta = [&] {
        forTokenRows(pool, tokens, [&](std::size_t t) {
            for (std::size_t i = t * hidden; i < (t + 1) * hidden; ++i)
                s.x[i] += s.delta[i];
        });
    };
    // A decoded token's blocks take their norm and residual add into their own pool loops
    // (runToken); a prompt step, the float32 path and the expert blocks run them here.
    const float eps = static_cast<float>(m_config.rmsNormEps);
    const WeightMatrix &head = m_head ? *m_head : m_embedding;
    const Projection output[] = {{&head, nullptr, logits, static_cast<std::size_t>(m_config.vocabSize)}};
    // What the layer before left ready for this one's decoded-token blocks.
    TokenHandoff handoff;
    for (std::size_t i = 0; i < m_layers.size(); ++i) {
        const Layer &layer = m_layers[i];
        // A long prompt step can take seconds on a large model: let cancellation cut it short.
        if (cancel && cancel->load(std::memory_order_relaxed))
            return false;
        // Null for a layer of experts: such a layer gets no feed-forward read-ahead, and the &&
        // below sends it straight to the general path.
        const auto *dense = std::get_if<FeedForwardBlock>(&layer.feedForward);
        // What the loop after each block's last one reads first: the next block's first loop.
        const auto readAheadFeedForward = [&] {
            if (dense)
                dense->readAheadToken(pool);
        };
        // Filled from two sides: the read-ahead callback sets attentionReadAhead while the
        // feed-forward runs, and its return value sets normSums. It must outlive that call, as the
        // callback holds it by reference.
        TokenHandoff next;
        const auto readAheadNextLayer = [&] {
            if (i + 1 < m_layers.size()) {
                m_layers[i + 1].attention.readAheadToken(pool);
                // Its attention's cached rows wait on memory: the threads start on them a loop early.
                ThreadPool::LaterReadAhead later(pool);
                m_layers[i + 1].attention.readAheadAttentionToken(step);
                next.attentionReadAhead = true;
            } else {
                Projector::readAheadToken(pool, output);
            }
        };
        const bool attentionRan = layer.attention.runToken(step, layer.inputNorm, eps, readAheadFeedForward, handoff);
        // True means x already contains the attention's result; running the general path as well
        // would add it twice.
        if (!attentionRan) {
            normalize(layer.inputNorm, s, pool, tokens);
            layer.attention.run(step);
            addDelta();
        }
        next.normSums = dense && dense->runToken(step, layer.postAttentionNorm, eps, readAheadNextLayer,
                                                 TokenHandoff{.normSums = attentionRan});
        if (!next.normSums) {
            normalize(layer.postAttentionNorm, s, pool, tokens);
            std::visit([&](const auto &block) { block.run(step); }, layer.feedForward);
            addDelta();
        }
        // After the last layer this holds what the final norm can reuse, which is why handoff is
        // declared outside the loop.
        handoff = next;
    }

    // With 5 tokens and only the last wanted, first is 4 and lastRow is logits itself; with
    // allLogits, first is 0 and lastRow starts 4 * vocabSize floats in.
    const int first = allLogits ? 0 : tokens - 1;
    // Greedy decoding needs the largest logit: each chunk scans the rows it has just written.
    const float *lastRow = logits + static_cast<std::size_t>(tokens - first - 1) * m_config.vocabSize;
    TopLogit top;
    const auto offerTop = [&](int begin, int end) { top.offer(lastRow, begin, end); };
    if (tokens == 1 && s.projector.precision() == ActivationPrecision::Int8 &&
        SharedRowInput::fits(static_cast<int>(hidden), head.groupSize())) {
        // The final norm and its quantization inside the head's loop.
        const QuantInput input = s.rowInput->reset(step.kernels, s.x.data(), m_finalNorm.data(), eps, s.normed.data(),
                                                   static_cast<int>(hidden), head.groupSize(), pool.size());
        // The last feed-forward's block sums stand in for summing x again. They belong to the
        // current x only if that block ran through runToken; after the general path they would be
        // stale.
        if (handoff.normSums)
            s.rowInput->useBlockSums(s.rowSquares.sums());
        // The next token starts with the first layer's q/k/v.
        if (!m_layers.empty())
            m_layers.front().attention.readAheadToken(pool);
        s.projector.runShared(pool, step.kernels, *s.rowInput, input, output, offerTop);
    } else {
        normalize(m_finalNorm, s, pool, tokens);
        s.projector.run(pool, step.kernels, s.normed.data() + first * hidden, tokens - first, hidden, output, offerTop);
    }
    // Read only after the projector's loop has returned, when every chunk has offered its range.
    // It is -1 if a logit was NaN, which leaves the pick to the caller.
    s.topToken = top.index();
    return true;
}

} // namespace qm::engine
