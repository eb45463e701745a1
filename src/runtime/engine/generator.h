#pragma once

#include "runtime/engine/loaded_model.h"
#include "runtime/engine/sampler.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace qm::engine {

enum class StopReason {
    EndOfSequence, // the model produced one of the stop ids (not passed to onToken)
    Cancelled,     // the cancel flag was set
    ContextLength, // the sequence filled the context
    Caller,        // onToken returned false
};

struct GenerationRequest
{
    SamplingSettings sampling;
    std::vector<std::int32_t> stopTokenIds;      // typically LoadedModel::endOfSequenceIds()
    const std::atomic<bool> *cancel = nullptr;   // checked between prefill steps and between tokens
    std::function<bool(std::int32_t)> onToken;   // each generated token; false stops the generation
};

// Tokens to feed, with what replaces their embedding rows (an image's encoded patches). The
// spans are per token, or empty.
struct FeedInput
{
    std::span<const std::int32_t> tokens;
    std::span<const float *const> embeddingRows; // nullptr: the token's own embedding
    std::span<const RotaryPosition> positions;   // empty: one text position after another
    // What a replaced row stands for (e.g. a hash of the image), so that a cached prefix is only
    // reused for the same content; 0 for a token that is only itself.
    std::span<const std::uint64_t> contentKeys;
    // Per token, the image it belongs to (-1: none; see ForwardInput): steps never cut an image.
    std::span<const int> imageOfToken;
};

struct GenerationResult
{
    StopReason reason = StopReason::EndOfSequence;
    int promptTokens = 0;    // tokens fed before the first sampled one
    int generatedTokens = 0; // tokens passed to onToken
    std::optional<std::int32_t> stopToken; // the stop id that ended it, for EndOfSequence
};

// One conversation's running state on a loaded model: the key-value cache of the tokens fed so
// far, and the logits after the last of them. Token ids in, token ids out; text, templates and
// tool calls are the caller's. Not thread-safe: use from one thread at a time (it runs its
// products on the model's pool).
class Generator
{
public:
    // contextLength: 0 = the model's max_position_embeddings (never more than that).
    // prefillStep: tokens per forward pass while feeding a prompt.
    explicit Generator(std::shared_ptr<const LoadedModel> model, int contextLength = 0, int prefillStep = 512);

    const LoadedModel &model() const { return *m_model; }
    int contextLength() const { return m_cache.capacity(); }
    int prefillStep() const { return m_prefillStep; }
    // The context a Generator made with `requested` (as the constructor takes it) gets on `model`.
    static int contextLengthFor(const LoadedModel &model, int requested);
    // The tokens of the sequence, in order (in the cache, or fed again before the next ones
    // after a truncate() the sliding-window caches could not keep).
    const std::vector<std::int32_t> &tokens() const { return m_tokens; }
    // Per cached token, the content key it was fed with (0 for plain tokens).
    const std::vector<std::uint64_t> &contentKeys() const { return m_contentKeys; }
    // The rotary position the next fed token gets by default: one past the largest so far.
    int nextPosition() const { return m_nextPositions.empty() ? 0 : m_nextPositions.back(); }
    // Tokens run through the model since this Generator was made (kept tokens fed again included).
    std::size_t forwardedTokens() const { return m_forwarded; }
    // Logits after the last fed token (vocabulary size), empty before the first.
    std::span<const float> logits() const { return m_logits; }
    // The next token drawn from logits() by `sampler`; a greedy pick takes the largest logit the
    // output head already found.
    std::int32_t pick(Sampler &sampler) const;

    // Feeds tokens after those already in the cache, in steps of prefillStep (shortened or widened
    // so that no step cuts an image of input.imageOfToken). Stops early (false)
    // when `cancel` is set (checked between steps and between the layers of a step); the tokens
    // of finished steps stay in the cache, the logits are cleared. Throws EngineError when the context cannot hold them or
    // an id is outside the vocabulary.
    bool feed(std::span<const std::int32_t> tokens, const std::atomic<bool> *cancel = nullptr);
    // The same with replaced rows, explicit positions and content keys.
    bool feed(const FeedInput &input, const std::atomic<bool> *cancel = nullptr);

    // Keeps the first `count` tokens of the cache and forgets the rest (to reuse a shared prefix
    // across turns); the logits are cleared until the next feed(). Where sliding-window caches
    // cannot keep the prefix, the kept tokens are fed again with the next ones, and only those
    // before the first image token are kept: read tokens() for what was kept.
    void truncate(int count);

    // Feeds `prompt`, then samples a token, reports it, feeds it, and so on until a stop id, the
    // cancel flag, onToken returning false, or the context length. The prompt must leave room for
    // at least one token (else EngineError); an empty prompt continues from the current logits.
    GenerationResult generate(std::span<const std::int32_t> prompt, const GenerationRequest &request);

private:
    bool feedKept(const std::atomic<bool> *cancel);

    std::shared_ptr<const LoadedModel> m_model;
    int m_prefillStep;
    KvCache m_cache;
    ForwardScratch m_scratch;
    std::vector<std::int32_t> m_tokens;          // the sequence
    std::size_t m_cached = 0;                    // its first m_cached tokens are in the cache
    std::size_t m_forwarded = 0;                 // tokens run through the model so far
    std::vector<std::uint64_t> m_contentKeys;    // per token of the sequence
    std::vector<RotaryPosition> m_positions;     // per token of the sequence
    std::vector<int> m_nextPositions;            // per token: the default position after it
    std::vector<RotaryPosition> m_stepPositions; // scratch of one step
    std::vector<float> m_logits;
};

} // namespace qm::engine
