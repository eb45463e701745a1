// Generation on a generated model: cache against recomputation, stops, cancellation.
#include "runtime/engine/engine_error.h"
#include "test_models.h"

#include <gtest/gtest.h>

#include <thread>

namespace qm::engine::test {
namespace {

constexpr float kSameComputationTolerance = 1e-4f;
const char *const kModel = "qwen2-q8-g32";

GenerationRequest greedyRequest(std::vector<std::int32_t> *out)
{
    GenerationRequest request;
    request.sampling.temperature = 0.0f;
    request.onToken = [out](std::int32_t token) {
        out->push_back(token);
        return true;
    };
    return request;
}

TEST(Generator, CachedDecodingMatchesFullRecomputation)
{
    const auto model = referenceModel(kModel);
    const Expected expected = loadExpected(kModel);
    Generator cached(model);
    cached.feed(expected.prompt);
    std::vector<std::int32_t> sequence = expected.prompt;
    for (int step = 0; step < 10; ++step) {
        const std::int32_t next = static_cast<std::int32_t>(
            std::max_element(cached.logits().begin(), cached.logits().end()) - cached.logits().begin());
        sequence.push_back(next);
        cached.feed(std::span(&next, 1));
        Generator fresh(model);
        fresh.feed(sequence);
        EXPECT_LT(maxDifference(cached.logits(), fresh.logits()), kSameComputationTolerance) << "step " << step;
    }
}

TEST(Generator, DecodingDeepIntoTheContextMatchesFullRecomputation)
{
    // Past a few hundred positions a decoded token's attention is split over position blocks.
    const auto model = referenceModel(kModel);
    std::vector<std::int32_t> sequence;
    for (int i = 0; i < 230; ++i)
        sequence.push_back(4 + (i * 37) % 300);
    Generator cached(model);
    cached.feed(std::span(sequence).first(200));
    for (std::size_t i = 200; i < sequence.size(); ++i)
        cached.feed(std::span(sequence).subspan(i, 1));
    Generator fresh(model);
    fresh.feed(sequence);
    EXPECT_LT(maxDifference(cached.logits(), fresh.logits()), kSameComputationTolerance);
}

TEST(Generator, PrefillStepsDoNotChangeTheLogits)
{
    const auto model = referenceModel(kModel);
    const Expected expected = loadExpected(kModel);
    Generator whole(model);
    whole.feed(expected.prompt);
    for (const int step : {1, 2, 3}) {
        Generator stepped(model, 0, step);
        stepped.feed(expected.prompt);
        EXPECT_LT(maxDifference(stepped.logits(), whole.logits()), kSameComputationTolerance) << step;
    }
}

TEST(Generator, TruncateReusesTheSharedPrefix)
{
    const auto model = referenceModel(kModel);
    const Expected expected = loadExpected(kModel);
    Generator generator(model);
    generator.feed(expected.prompt);
    const std::vector<float> original(generator.logits().begin(), generator.logits().end());
    const std::vector<std::int32_t> other{5, 6, 7, 8};
    generator.feed(other);
    generator.truncate(static_cast<int>(expected.prompt.size()) - 2);
    EXPECT_TRUE(generator.logits().empty());
    generator.feed(std::span(expected.prompt).last(2));
    EXPECT_LT(maxDifference(generator.logits(), original), kSameComputationTolerance);
    EXPECT_THROW(generator.truncate(100), EngineError);
}

TEST(Generator, CancellationStopsWithinOneToken)
{
    const auto model = referenceModel(kModel);
    const Expected expected = loadExpected(kModel);
    for (const int cancelAt : {1, 3}) {
        Generator generator(model);
        std::atomic<bool> cancel{false};
        std::vector<std::int32_t> tokens;
        GenerationRequest request;
        request.cancel = &cancel;
        request.sampling.seed = 7;
        request.onToken = [&](std::int32_t token) {
            tokens.push_back(token);
            if (static_cast<int>(tokens.size()) == cancelAt)
                cancel = true;
            return true;
        };
        const auto result = generator.generate(expected.prompt, request);
        EXPECT_EQ(result.reason, StopReason::Cancelled);
        EXPECT_EQ(result.generatedTokens, cancelAt);
        EXPECT_EQ(static_cast<int>(tokens.size()), cancelAt);
        // The cancelled token was never fed: the cache holds the prompt and the tokens before it.
        EXPECT_EQ(generator.tokens().size(), expected.prompt.size() + cancelAt - 1);
    }
}

TEST(Generator, CancelledBeforeStartProducesNothing)
{
    const auto model = referenceModel(kModel);
    Generator generator(model, 0, 2);
    std::atomic<bool> cancel{true};
    std::vector<std::int32_t> tokens;
    GenerationRequest request = greedyRequest(&tokens);
    request.cancel = &cancel;
    const auto result = generator.generate(loadExpected(kModel).prompt, request);
    EXPECT_EQ(result.reason, StopReason::Cancelled);
    EXPECT_TRUE(tokens.empty());
    EXPECT_TRUE(generator.tokens().empty());
}

TEST(Generator, CancellationCutsAPromptStepShort)
{
    const auto model = referenceModel(kModel);
    const Expected expected = loadExpected(kModel);
    Generator generator(model, 0, 3);
    generator.feed(std::span(expected.prompt).first(3));
    ASSERT_FALSE(generator.logits().empty());
    // The flag is seen inside a step (between layers) as well as between steps.
    KvCache cache(model->config().layerCount, model->config().kvHeadCount * model->config().headDim, 64);
    ForwardScratch scratch;
    std::vector<float> logits(model->config().vocabSize);
    const std::atomic<bool> cancel{true};
    EXPECT_FALSE(model->transformer().forward(expected.prompt, 0, cache, scratch, model->pool(), false, logits.data(),
                                              &cancel));
    EXPECT_FALSE(generator.feed(std::span(expected.prompt).subspan(3), &cancel));
    EXPECT_EQ(generator.tokens().size(), 3u);
    EXPECT_TRUE(generator.logits().empty());
    std::vector<std::int32_t> none;
    EXPECT_THROW(generator.generate({}, greedyRequest(&none)), EngineError);
}

TEST(Generator, CancellationFromAnotherThread)
{
    const auto model = referenceModel(kModel);
    Generator generator(model);
    std::atomic<bool> cancel{false};
    std::atomic<int> count{0};
    GenerationRequest request;
    request.cancel = &cancel;
    // The fifth token waits until the other thread has set the flag, so a loaded machine
    // cannot let the generation run on before the canceller gets a turn.
    request.onToken = [&](std::int32_t) {
        if (++count == 5)
            while (!cancel.load())
                std::this_thread::yield();
        return true;
    };
    std::thread canceller([&] {
        while (count.load() < 5)
            std::this_thread::yield();
        cancel = true;
    });
    // Without cancellation this would run to the 256-token context.
    const auto result = generator.generate(loadExpected(kModel).prompt, request);
    canceller.join();
    EXPECT_EQ(result.reason, StopReason::Cancelled);
    EXPECT_LE(result.generatedTokens, 6);
}

TEST(Generator, StopsAtTheContextLength)
{
    const auto model = referenceModel(kModel);
    const Expected expected = loadExpected(kModel);
    Generator generator(model, 20);
    std::vector<std::int32_t> tokens;
    const auto result = generator.generate(expected.prompt, greedyRequest(&tokens));
    EXPECT_EQ(result.reason, StopReason::ContextLength);
    EXPECT_EQ(result.promptTokens + result.generatedTokens, 20);
    EXPECT_EQ(tokens.size(), 20 - expected.prompt.size());
    EXPECT_EQ(generator.tokens().size(), 19u);
    // The context is the model's at most.
    EXPECT_EQ(Generator(model, 100000).contextLength(), model->config().maxPositions);
}

TEST(Generator, PromptWithoutRoomForAReplyIsAnError)
{
    const auto model = referenceModel(kModel);
    Generator generator(model, 7);
    std::vector<std::int32_t> tokens;
    EXPECT_THROW(generator.generate(loadExpected(kModel).prompt, greedyRequest(&tokens)), EngineError);
    EXPECT_THROW(generator.generate({}, greedyRequest(&tokens)), EngineError);
    EXPECT_THROW(Generator(model).feed(std::vector<std::int32_t>{1, 100000}), EngineError);
}

TEST(Generator, StopsAtAnEndOfSequenceIdWithoutReportingIt)
{
    const auto model = referenceModel(kModel);
    const Expected expected = loadExpected(kModel);
    Generator generator(model);
    std::vector<std::int32_t> tokens;
    GenerationRequest request = greedyRequest(&tokens);
    request.stopTokenIds = {expected.greedy[3]};
    const auto result = generator.generate(expected.prompt, request);
    EXPECT_EQ(result.reason, StopReason::EndOfSequence);
    EXPECT_EQ(result.stopToken, expected.greedy[3]);
    EXPECT_EQ(tokens, std::vector<std::int32_t>(expected.greedy.begin(), expected.greedy.begin() + 3));
}

TEST(Generator, SeededSamplingRepeatsAndContinuesAfterATurn)
{
    const auto model = referenceModel(kModel);
    const Expected expected = loadExpected(kModel);
    const auto run = [&](std::uint64_t seed) {
        Generator generator(model);
        std::vector<std::int32_t> tokens;
        GenerationRequest request;
        request.sampling = {1.0f, 0.95f, seed};
        request.onToken = [&](std::int32_t token) {
            tokens.push_back(token);
            return tokens.size() < 8;
        };
        generator.generate(expected.prompt, request);
        // A second turn continues on the same cache.
        generator.generate(std::vector<std::int32_t>{4, 5}, request);
        return tokens;
    };
    EXPECT_EQ(run(11), run(11));
    EXPECT_NE(run(11), run(12));
}

} // namespace
} // namespace qm::engine::test
