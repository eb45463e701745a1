// Logits and greedy tokens of every generated model against the independent NumPy forward pass.
#include "test_models.h"

#include <gtest/gtest.h>

namespace qm::engine::test {
namespace {

// float32 arithmetic against a float64 reference; logits are of order 1-10 and differ by about
// 6e-5 at worst, so this leaves room for other summation orders but not for a wrong operation.
constexpr float kLogitTolerance = 5e-4f;

class ReferenceModelTest : public ::testing::TestWithParam<std::string>
{
};

TEST_P(ReferenceModelTest, PrefillLogitsMatchAtEveryPosition)
{
    const auto model = referenceModel(GetParam());
    const Expected expected = loadExpected(GetParam());
    const int vocab = model->config().vocabSize;
    const int n = static_cast<int>(expected.prompt.size());

    KvCache cache(model->config().layerCount, model->config().kvHeadCount * model->config().headDim, 64);
    ForwardScratch scratch;
    std::vector<float> logits(static_cast<std::size_t>(n) * vocab);
    model->transformer().forward(expected.prompt, 0, cache, scratch, model->pool(), true, logits.data());
    for (int t = 0; t < n; ++t) {
        EXPECT_LT(maxDifference(std::span(logits).subspan(t * vocab, vocab), expected.logits[t]), kLogitTolerance)
            << "position " << t;
    }
}

TEST_P(ReferenceModelTest, TokenByTokenFeedMatchesEveryPosition)
{
    const auto model = referenceModel(GetParam());
    const Expected expected = loadExpected(GetParam());
    Generator generator(model);
    for (std::size_t t = 0; t < expected.prompt.size(); ++t) {
        generator.feed(std::span(expected.prompt).subspan(t, 1));
        EXPECT_LT(maxDifference(generator.logits(), expected.logits[t]), kLogitTolerance) << "position " << t;
    }
}

TEST_P(ReferenceModelTest, GreedyGenerationGivesTheSameTokens)
{
    const auto model = referenceModel(GetParam());
    const Expected expected = loadExpected(GetParam());
    Generator generator(model);
    std::vector<std::int32_t> produced;
    GenerationRequest request;
    request.sampling.temperature = 0.0f;
    request.onToken = [&](std::int32_t token) {
        produced.push_back(token);
        return produced.size() < expected.greedy.size();
    };
    const auto result = generator.generate(expected.prompt, request);
    EXPECT_EQ(result.reason, StopReason::Caller);
    EXPECT_EQ(produced, expected.greedy);
}

INSTANTIATE_TEST_SUITE_P(GeneratedModels, ReferenceModelTest, ::testing::ValuesIn(referenceModelNames()),
                         [](const auto &info) {
                             std::string name = info.param;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

} // namespace
} // namespace qm::engine::test
