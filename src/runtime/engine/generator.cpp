/*
 * Runs one token sequence through a loaded model: prompts go in by steps, each step extends the
 * key-value cache and leaves logits, and generation alternates between picking a token from those
 * logits and feeding it back. The token list, content keys, positions and next positions grow and
 * shrink together, one entry per token. The cache may lag behind them after a cut, and m_cached
 * marks how far it reaches. Feeding therefore first brings the cache up to date, then appends new
 * tokens.
 */
#include "runtime/engine/generator.h"

#include "runtime/engine/engine_error.h"

#include <algorithm>

namespace qm::engine {

namespace {

// A null flag means the caller cannot cancel. Relaxed order is enough because no other data is
// read on the strength of the flag.
bool isSet(const std::atomic<bool> *flag)
{
    return flag && flag->load(std::memory_order_relaxed);
}

// Zero or a negative request means the model's limit, and larger requests are capped: with a limit
// of 4096, 8192 gives 4096 and 1000 stays 1000.
int effectiveContext(const LoadedModel &model, int requested)
{
    const int limit = model.config().maxPositions;
    return requested > 0 ? std::min(requested, limit) : limit;
}

// A step of `count` tokens from `first`, ended before an image it would cut or, when the image
// begins the step, widened to the image's end.
std::size_t stepOfWholeImages(std::span<const int> imageOfToken, std::size_t first, std::size_t count)
{
    std::size_t end = first + count;
    // The step may end here when the input ends, when the next token is outside an image, or when
    // it starts a different image than the token before it.
    if (imageOfToken.empty() || end >= imageOfToken.size() || imageOfToken[end] < 0 ||
        imageOfToken[end] != imageOfToken[end - 1])
        return count;
    const int image = imageOfToken[end];
    std::size_t begin = end - 1;
    while (begin > first && imageOfToken[begin - 1] == image)
        --begin;
    // For images {-1, -1, 0, 0, 0, -1}, first 0 and count 4 would cut image 0, so the step shrinks
    // to 2. From first 2 with count 2, the image opens the step, which grows to 3.
    if (begin > first)
        return begin - first;
    while (end < imageOfToken.size() && imageOfToken[end] == image)
        ++end;
    return end - first;
}

} // namespace

// A step of at least 1 keeps the feeding loops advancing. The cache is built through m_model, so
// that member must stay declared before m_cache.
Generator::Generator(std::shared_ptr<const LoadedModel> model, int contextLength, int prefillStep)
    : m_model(std::move(model))
    , m_prefillStep(std::max(1, prefillStep))
    , m_cache(m_model->transformer().makeCache(effectiveContext(*m_model, contextLength)))
{
    m_scratch.projector.setPrecision(m_model->precision());
}

int Generator::contextLengthFor(const LoadedModel &model, int requested)
{
    return effectiveContext(model, requested);
}

bool Generator::feed(std::span<const std::int32_t> tokens, const std::atomic<bool> *cancel)
{
    return feed(FeedInput{.tokens = tokens}, cancel);
}

bool Generator::feedKept(const std::atomic<bool> *cancel)
{
    // After a cut the sliding-window rings could not keep, the kept tokens (text only) are fed again.
    while (m_cached < m_tokens.size()) {
        m_logits.resize(m_model->config().vocabSize);
        const std::size_t count = std::min<std::size_t>(m_prefillStep, m_tokens.size() - m_cached);
        // The stored positions are used again rather than counted anew, so a refed token keeps the
        // rotary position it first had.
        const ForwardInput step{std::span(m_tokens).subspan(m_cached, count), {},
                                std::span(m_positions).subspan(m_cached, count)};
        if (isSet(cancel) || !m_model->transformer().forward(step, static_cast<int>(m_cached), m_cache, m_scratch,
                                                             m_model->pool(), false, m_logits.data(), cancel)) {
            m_logits.clear();
            return false;
        }
        // Progress is recorded after each finished step, so a cancelled refeed resumes from here
        // on the next call.
        m_cached += count;
        m_forwarded += count;
    }
    return true;
}

bool Generator::feed(const FeedInput &input, const std::atomic<bool> *cancel)
{
    const auto tokens = input.tokens;
    const std::size_t total = m_tokens.size() + tokens.size();
    // The total includes kept tokens still waiting to be refed, and the check comes before any
    // state changes.
    if (total > static_cast<std::size_t>(contextLength()))
        throw EngineError("the input of " + std::to_string(total) + " tokens exceeds the context length of " +
                          std::to_string(contextLength()));
    const auto sized = [&](std::size_t size) { return size == 0 || size == tokens.size(); };
    if (!sized(input.embeddingRows.size()) || !sized(input.positions.size()) || !sized(input.contentKeys.size()) ||
        !sized(input.imageOfToken.size()))
        throw EngineError("the rows, positions or content keys fed do not match the " +
                          std::to_string(tokens.size()) + " tokens");
    // New tokens are placed at index m_tokens.size(), so the cache must first hold everything
    // before that index.
    if (!feedKept(cancel))
        return false;
    // An empty span means "not given" and is passed on as it is, since taking a part at a nonzero
    // offset would be out of range.
    const auto part = [](auto span, std::size_t from, std::size_t count) {
        return span.empty() ? span : span.subspan(from, count);
    };
    for (std::size_t done = 0; done < tokens.size();) {
        m_logits.resize(m_model->config().vocabSize);
        if (isSet(cancel)) {
            m_logits.clear();
            return false;
        }
        const std::size_t count = stepOfWholeImages(input.imageOfToken, done,
                                                    std::min<std::size_t>(m_prefillStep, tokens.size() - done));
        m_stepPositions.resize(count);
        // nextPosition() does not move during this loop, because its list grows only after the
        // forward pass; hence the added i.
        for (std::size_t i = 0; i < count; ++i)
            m_stepPositions[i] = input.positions.empty() ? RotaryPosition::text(nextPosition() + static_cast<int>(i))
                                                         : input.positions[done + i];
        const ForwardInput step{tokens.subspan(done, count), part(input.embeddingRows, done, count), m_stepPositions,
                                part(input.imageOfToken, done, count)};
        // The sequence lists are extended only after this succeeds, so a cancelled step leaves no
        // tokens behind in them.
        if (!m_model->transformer().forward(step, static_cast<int>(m_tokens.size()), m_cache, m_scratch,
                                            m_model->pool(), false, m_logits.data(), cancel)) {
            m_logits.clear();
            return false;
        }
        m_tokens.insert(m_tokens.end(), step.tokens.begin(), step.tokens.end());
        for (std::size_t i = 0; i < count; ++i) {
            m_contentKeys.push_back(input.contentKeys.empty() ? 0 : input.contentKeys[done + i]);
            m_positions.push_back(m_stepPositions[i]);
            // Keeps a running maximum, so positions that repeat or step back never lower the
            // default: with 5 next and a token whose largest position is 3, it stays 5.
            m_nextPositions.push_back(std::max(nextPosition(), m_stepPositions[i].max() + 1));
        }
        m_cached = m_tokens.size();
        m_forwarded += count;
        done += count;
    }
    return true;
}

std::int32_t Generator::pick(Sampler &sampler) const
{
    // The stored top token outlives a truncate() or a cancelled feed, which clear only the logits,
    // so it counts only while logits are present.
    if (sampler.greedy() && !m_logits.empty() && m_scratch.topToken >= 0)
        return m_scratch.topToken;
    return sampler.sample(m_logits);
}

void Generator::truncate(int count)
{
    if (count < 0 || count > static_cast<int>(m_tokens.size()))
        throw EngineError("cannot keep " + std::to_string(count) + " of " + std::to_string(m_tokens.size()) +
                          " cached tokens");
    // Keeping the full length changes nothing, and the logits stay usable.
    if (count < static_cast<int>(m_tokens.size())) {
        std::size_t keep = count;
        if (!m_cache.holdsPrefix(count)) {
            // The kept tokens will be fed again, which an image's rows cannot be: keep only what
            // comes before the first of them.
            const auto image = std::find_if(m_contentKeys.begin(), m_contentKeys.begin() + count,
                                            [](std::uint64_t key) { return key != 0; });
            // With content keys {0, 0, 7, 7, 0} and count 4, only the first 2 tokens remain.
            // Without any image key before count, all count tokens remain.
            keep = static_cast<std::size_t>(image - m_contentKeys.begin());
            m_cached = 0;
        } else {
            // The cache may already hold less than count when an earlier refeed was cancelled, so
            // the smaller length wins.
            m_cached = std::min<std::size_t>(m_cached, count);
        }
        m_tokens.resize(keep);
        m_contentKeys.resize(keep);
        m_positions.resize(keep);
        // Dropping these entries also takes nextPosition() back to its value after the last kept
        // token.
        m_nextPositions.resize(keep);
        m_logits.clear();
    }
}

GenerationResult Generator::generate(std::span<const std::int32_t> prompt, const GenerationRequest &request)
{
    GenerationResult result;
    result.promptTokens = static_cast<int>(prompt.size());
    // With a context of 8, a total of 7 tokens passes and 8 throws, before anything is fed.
    if (m_tokens.size() + prompt.size() >= static_cast<std::size_t>(contextLength()))
        throw EngineError("the prompt of " + std::to_string(m_tokens.size() + prompt.size()) +
                          " tokens leaves no room for a reply in the context length of " +
                          std::to_string(contextLength()));
    // An empty prompt needs logits from an earlier feed; after a truncate() that dropped tokens
    // there are none, so this throws.
    if (prompt.empty() && m_logits.empty())
        throw EngineError("nothing to generate from: the prompt is empty");
    if (!feed(prompt, request.cancel)) {
        result.reason = StopReason::Cancelled;
        return result;
    }

    Sampler sampler(request.sampling);
    for (;;) {
        if (isSet(request.cancel)) {
            result.reason = StopReason::Cancelled;
            return result;
        }
        const std::int32_t token = pick(sampler);
        // Tested before counting and reporting, so a stop id is neither counted, passed to onToken
        // nor fed into the sequence.
        if (std::find(request.stopTokenIds.begin(), request.stopTokenIds.end(), token) != request.stopTokenIds.end()) {
            result.reason = StopReason::EndOfSequence;
            result.stopToken = token;
            return result;
        }
        ++result.generatedTokens;
        // The token is already counted here, but a refusal ends the run before it is fed, so
        // tokens() does not contain it.
        if (request.onToken && !request.onToken(token)) {
            result.reason = StopReason::Caller;
            return result;
        }
        // The reported token ends the sequence when it is the last one the context holds.
        if (m_tokens.size() + 1 >= static_cast<std::size_t>(contextLength())) {
            result.reason = StopReason::ContextLength;
            return result;
        }
        if (isSet(request.cancel)) {
            result.reason = StopReason::Cancelled;
            return result;
        }
        // Fed without the cancel flag: a cancel that arrives during this step is noticed at the
        // top of the loop, with the token already in the sequence.
        feed(std::span(&token, 1));
    }
}

} // namespace qm::engine
