// Gemma 4 (gemma4), dense (31B) and MoE (26B-A4B), from the multimodal MLX conversions: the
// decoder's tensors live under "language_model.model.".
#include "runtime/engine/model/gemma4.h"

#include "runtime/engine/engine_error.h"
#include "runtime/engine/kernels/elementwise.h"
#include "runtime/engine/model/architectures.h"
#include "runtime/engine/model/token_rows.h"

#include <algorithm>
#include <cmath>

namespace qm::engine {

namespace {

const std::string kPrefix = "language_model.model.";

// Logits per chunk of the soft cap's pool loop (a tanh each; 262144 per row).
constexpr std::size_t kSoftCapGrain = 8192;

// The config with the experts MoeBlock reads.
ModelConfig withExperts(ModelConfig config, const Gemma4Settings &settings)
{
    // The config is taken by value, so the expert settings reach only the copy given to MoeBlock;
    // a dense model gets its config back unchanged.
    if (settings.moe)
        config.experts = ExpertSettings{settings.expertCount, settings.expertsPerToken,
                                        settings.expertIntermediateSize, false, 1, {}};
    return config;
}

// sqrt(hidden) as the reference computes it: in the embedding's own float type.
float embeddingScale(const WeightMatrix &embedding, int hidden)
{
    // Rounding through the narrow type changes the factor: for hidden 2816 the root is about
    // 53.07, but BF16 steps by 0.25 in that range, so the scale becomes 53.0.
    const float scale = static_cast<float>(std::sqrt(static_cast<double>(hidden)));
    // A quantized embedding has no float elements of its own, so the type of its scales decides.
    const DType type = embedding.quantMatrix() ? embedding.quantMatrix()->scaleType : embedding.denseMatrix()->type;
    if (type == DType::BF16)
        return bf16ToFloat(floatToBf16(scale));
    if (type == DType::F16)
        return f16ToFloat(floatToF16(scale));
    return scale;
}

} // namespace

// The initialisers depend on member order: m_settings must be declared before the two ropes that
// read it, and m_embedding before m_embeddingScale, which inspects its type.
Gemma4Transformer::Gemma4Transformer(const ModelConfig &config, const TensorStore &store)
    : Transformer(config)
    , m_settings(Gemma4Settings::fromConfig(config))
    , m_slidingRope(m_settings.sliding.headDim, m_settings.sliding.ropeTheta, m_settings.sliding.rotaryFraction)
    , m_fullRope(m_settings.full.headDim, m_settings.full.ropeTheta, m_settings.full.rotaryFraction)
    , m_embedding(loadLinear(store, config, kPrefix + "embed_tokens", config.vocabSize, config.hiddenSize))
    , m_embeddingScale(embeddingScale(m_embedding, config.hiddenSize))
{
    const ModelConfig layerConfig = withExperts(config, m_settings);
    const int hidden = config.hiddenSize;
    m_layers.reserve(config.layerCount);
    for (int i = 0; i < config.layerCount; ++i) {
        const std::string prefix = kPrefix + "layers." + std::to_string(i);
        const auto norm = [&](const char *name) { return loadVector(store, prefix + "." + name + ".weight", hidden); };
        // Layer is filled by position, so this list must follow the order of its fields; a swap of
        // two norms would still compile, since all have the same type and length.
        Layer layer{m_settings.fullLayers[i],
                    norm("input_layernorm"),
                    norm("post_attention_layernorm"),
                    norm("pre_feedforward_layernorm"),
                    norm("post_feedforward_layernorm"),
                    Gemma4Attention(store, config, prefix + ".self_attn", i, m_settings.shape(i)),
                    FeedForwardBlock(store, config, prefix + ".mlp", GatedActivation::GeluTanh),
                    std::nullopt,
                    loadVector(store, prefix + ".layer_scalar", 1)[0]};
        // Routing belongs to Gemma4Router here; MoeBlock only runs the experts that the router has
        // chosen. The dense mlp loaded above stays in use beside them.
        if (m_settings.moe) {
            layer.experts.emplace(Experts{
                Gemma4Router(store, config, prefix + ".router", m_settings.expertCount, m_settings.expertsPerToken),
                MoeBlock(store, layerConfig, prefix,
                         MoeOptions{.router = "", .experts = ".experts.switch_glu",
                                    .activation = GatedActivation::GeluTanh}),
                norm("pre_feedforward_layernorm_2"), norm("post_feedforward_layernorm_2"),
                norm("post_feedforward_layernorm_1")});
        }
        m_layers.push_back(std::move(layer));
    }
    m_finalNorm = loadVector(store, kPrefix + "norm.weight", hidden);
    // A head found in the store is used even when the config says the embeddings are tied.
    // Otherwise m_head stays empty and forward projects with m_embedding.
    if (!config.tieWordEmbeddings || store.find("language_model.lm_head.weight"))
        m_head = std::make_unique<WeightMatrix>(
            loadLinear(store, config, "language_model.lm_head", config.vocabSize, hidden));
}

// Estimates the weight bytes read for one token. The output head is read whole, while the
// embedding lookup costs one row, hence the division by vocabSize; a tied embedding counts in both
// roles. The factors 4 and 3 are the norm vectors of a layer and of its expert part.
std::size_t Gemma4Transformer::weightBytesPerToken() const
{
    const std::size_t hidden = config().hiddenSize;
    std::size_t bytes = 0;
    for (const Layer &layer : m_layers) {
        bytes += layer.attention.byteSize() + layer.mlp.bytesPerToken() + 4 * hidden * sizeof(float);
        if (layer.experts)
            bytes += layer.experts->router.byteSize() + layer.experts->block.bytesPerToken() + 3 * hidden * sizeof(float);
    }
    bytes += m_finalNorm.size() * sizeof(float);
    const WeightMatrix &head = m_head ? *m_head : m_embedding;
    return bytes + head.byteSize() + m_embedding.byteSize() / config().vocabSize;
}

KvCache Gemma4Transformer::makeCache(int capacity) const
{
    std::vector<KvLayerShape> shapes;
    // The layer types differ in head geometry and window, so each layer gets its own row width and
    // window instead of one shape for the whole cache.
    for (int i = 0; i < config().layerCount; ++i) {
        const Gemma4AttentionShape &shape = m_settings.shape(i);
        shapes.push_back({shape.kvHeads * shape.headDim, shape.window});
    }
    return KvCache(std::move(shapes), capacity);
}

std::vector<int> Gemma4Transformer::imageSeenEnds(std::span<const int> imageOfToken, int start) const
{
    const int tokens = static_cast<int>(imageOfToken.size());
    // Negative marks stand for tokens outside images and never match, so neighbouring text tokens
    // stay causal.
    const auto same = [&](int a, int b) { return imageOfToken[a] >= 0 && imageOfToken[a] == imageOfToken[b]; };
    const bool images = std::any_of(imageOfToken.begin(), imageOfToken.end(), [](int i) { return i >= 0; });
    if (!m_settings.imagesBidirectional || !images)
        return {};
    // Each token sees up to the last token of its own image (the step holds it whole).
    std::vector<int> ends(tokens);
    // Runs backwards because a token copies the end of its right neighbour when both belong to one
    // image. With start 10 and marks -1, 0, 0, 1 the ends are 11, 13, 13, 14: both tokens of image
    // 0 see up to position 12.
    for (int t = tokens - 1; t >= 0; --t)
        ends[t] = t + 1 < tokens && same(t, t + 1) ? ends[t + 1] : start + t + 1;
    return ends;
}

void Gemma4Transformer::normalizeRows(ThreadPool &pool, const float *in, const std::vector<float> &weight, float *out,
                                      int tokens) const
{
    const std::size_t hidden = config().hiddenSize;
    forTokenRows(pool, tokens, [&](std::size_t t) {
        rmsNorm(in + t * hidden, weight.data(), static_cast<float>(config().rmsNormEps), out + t * hidden, hidden);
    });
}

// The branches share scratch buffers, so their order matters. The dense result is moved from delta
// to branch before the experts run, as they write delta too. Both branches start from s.x, which
// stays unchanged until forward adds the sum.
void Gemma4Transformer::runExperts(const Layer &layer, StepContext &step) const
{
    ForwardScratch &s = step.scratch;
    ThreadPool &pool = step.pool;
    const int tokens = step.tokens;
    const std::size_t hidden = config().hiddenSize;
    const Experts &experts = *layer.experts;
    // Dense branch, kept aside.
    normalizeRows(pool, s.x.data(), layer.preFeedForwardNorm, s.normed.data(), tokens);
    layer.mlp.run(step);
    normalizeRows(pool, s.delta.data(), experts.postDenseNorm, s.branch.data(), tokens);
    // Expert branch: routed on the residual stream itself.
    experts.router.run(step);
    // This must follow the router, which uses s.normed for its own input; normalising earlier
    // would feed the experts the router's rows.
    normalizeRows(pool, s.x.data(), experts.preNorm, s.normed.data(), tokens);
    experts.block.runExperts(step);
    // The expert branch's norm and the sum of both branches, row by row.
    forTokenRows(pool, tokens, [&](std::size_t t) {
        float *delta = s.delta.data() + t * hidden;
        const float *branch = s.branch.data() + t * hidden;
        // Each branch gets its own norm before the sum; the caller's addDelta then normalises the
        // sum once more with postFeedForwardNorm.
        rmsNorm(delta, experts.postNorm.data(), static_cast<float>(config().rmsNormEps), delta, hidden);
        for (std::size_t i = 0; i < hidden; ++i)
            delta[i] += branch[i];
    });
}

// Runs one step: embeds the tokens into s.x, lets each layer add its attention and feed-forward
// deltas, then projects the normalised result to logits. Blocks communicate through scratch: they
// read s.normed and leave their output in s.delta. Returns false only when cancelled.
bool Gemma4Transformer::forward(const ForwardInput &input, int start, KvCache &cache, ForwardScratch &s,
                                ThreadPool &pool, bool allLogits, float *logits, const std::atomic<bool> *cancel) const
{
    const std::span<const std::int32_t> tokenIds = input.tokens;
    const int tokens = static_cast<int>(tokenIds.size());
    const std::size_t hidden = config().hiddenSize;
    if (tokens == 0)
        return true;
    // Each optional input is either absent or has one entry per token. The check comes before
    // beginStep receives the cache, so a mismatch throws without touching it.
    const auto sized = [&](std::size_t size) { return size == 0 || size == tokenIds.size(); };
    if (!sized(input.embeddingRows.size()) || !sized(input.positions.size()) || !sized(input.imageOfToken.size()))
        throw EngineError("a forward step's embedding rows, positions or image marks do not match its " +
                          std::to_string(tokens) + " tokens");
    beginStep(tokenIds, start, cache, s);
    const std::vector<int> seenEnd = imageSeenEnds(input.imageOfToken, start);
    s.branch.resize(tokens * hidden);

    // Rotary angles of both layer types, [tokens][half] each.
    const std::size_t slidingHalf = m_slidingRope.halfDim();
    const std::size_t fullHalf = m_fullRope.halfDim();
    // One allocation holds all cosines followed by all sines, so the sine pointer starts tokens *
    // half floats in. The types keep separate tables because their head sizes, and so their row
    // strides, may differ.
    std::vector<float> slidingAngles(2 * tokens * slidingHalf);
    std::vector<float> fullAngles(2 * tokens * fullHalf);
    float *slidingSin = slidingAngles.data() + tokens * slidingHalf;
    float *fullSin = fullAngles.data() + tokens * fullHalf;
    forTokenRows(pool, tokens, [&](std::size_t t) {
        float *x = s.x.data() + t * hidden;
        // A null row marks an ordinary token within a step that also has replaced rows, so it
        // falls through to the embedding lookup.
        if (const float *row = input.embeddingRows.empty() ? nullptr : input.embeddingRows[t]) {
            std::copy(row, row + hidden, x);
        } else {
            m_embedding.rowToFloat(tokenIds[t], x);
            for (std::size_t i = 0; i < hidden; ++i)
                x[i] *= m_embeddingScale;
        }
        // A given position affects only the rotary angles; the attention still stores keys and
        // values at start + t.
        const int position = input.positions.empty() ? start + static_cast<int>(t) : input.positions[t].t;
        m_slidingRope.angles(position, slidingAngles.data() + t * slidingHalf, slidingSin + t * slidingHalf);
        m_fullRope.angles(position, fullAngles.data() + t * fullHalf, fullSin + t * fullHalf);
    });

    StepContext step{pool, kernels(), s, cache, tokens, start};
    // x = (x + norm(delta)) * scalar, row by row.
    const auto addDelta = [&](const std::vector<float> &deltaNorm, float scalar) {
        // The scalar multiplies the residual as well as the delta: x = 2, a normalised delta of 1
        // and a scalar of 0.5 give 1.5, not 2.5.
        forTokenRows(pool, tokens, [&](std::size_t t) {
            float *x = s.x.data() + t * hidden;
            float *delta = s.delta.data() + t * hidden;
            rmsNorm(delta, deltaNorm.data(), static_cast<float>(config().rmsNormEps), delta, hidden);
            for (std::size_t i = 0; i < hidden; ++i)
                x[i] = (x[i] + delta[i]) * scalar;
        });
    };
    for (const Layer &layer : m_layers) {
        // Checked once per layer, so a cancel waits for the current layer to finish. Relaxed order
        // suffices because the flag guards no other data. On this exit no logits have been
        // written, but the layers already run have stored their keys and values in the cache.
        if (cancel && cancel->load(std::memory_order_relaxed))
            return false;
        normalizeRows(pool, s.x.data(), layer.inputNorm, s.normed.data(), tokens);
        // Full layers get no seenEnd, so they stay causal even for image tokens. The angle table
        // must match the layer type.
        if (layer.full)
            layer.attention.run(step, fullAngles.data(), fullSin);
        else
            layer.attention.run(step, slidingAngles.data(), slidingSin, seenEnd.empty() ? nullptr : seenEnd.data());
        // The attention delta joins x before the feed-forward norm reads it. The scalar is 1 here
        // because the layer's own is applied once, after the feed-forward.
        addDelta(layer.postAttentionNorm, 1.0f);
        if (layer.experts) {
            runExperts(layer, step);
        } else {
            normalizeRows(pool, s.x.data(), layer.preFeedForwardNorm, s.normed.data(), tokens);
            layer.mlp.run(step);
        }
        addDelta(layer.postFeedForwardNorm, layer.scalar);
    }
    normalizeRows(pool, s.x.data(), m_finalNorm, s.normed.data(), tokens);

    // Without allLogits only the last token is projected, so the caller's buffer needs one row of
    // vocab floats instead of one per token.
    const int first = allLogits ? 0 : tokens - 1;
    const WeightMatrix &head = m_head ? *m_head : m_embedding;
    const std::size_t vocab = config().vocabSize;
    const Projection output[] = {{&head, nullptr, logits, vocab}};
    s.projector.run(pool, step.kernels, s.normed.data() + first * hidden, tokens - first, hidden, output);
    if (m_settings.logitSoftCap > 0.0) {
        // The cap bends large values smoothly: with a cap of 30, a logit of 3 becomes about 2.99
        // and one of 30 about 22.8. A setting of zero or less leaves the logits as they are.
        const float cap = static_cast<float>(m_settings.logitSoftCap);
        // The range runs over the flat logits, so a chunk may cross token rows; this is fine
        // because each value depends only on itself.
        pool.parallelFor((tokens - first) * vocab, kSoftCapGrain, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i)
                logits[i] = cap * std::tanh(logits[i] / cap);
        });
    }
    return true;
}

std::unique_ptr<Transformer> buildGemma4(const ModelConfig &config, const TensorStore &store)
{
    return std::make_unique<Gemma4Transformer>(config, store);
}

} // namespace qm::engine
