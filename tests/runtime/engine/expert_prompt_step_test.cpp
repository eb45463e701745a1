// A long prompt step of the expert and Gemma 4 models against the same tokens fed one at a time:
// the step routes dozens of tokens to each expert (slots of every size, some experts with none,
// slots cut into row ranges over the pool) and runs its norms and rotations over the pool, where
// one token at a time takes none of that.
#include "test_models.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace qm::engine::test {
namespace {

struct StepCase
{
    const char *model;
    ActivationPrecision precision;
    int topOneMisses = 1; // positions whose top token may differ (int8 only)
};

const StepCase kCases[] = {
    {"qwen3_moe-q4-g64-router8", ActivationPrecision::Float32},
    {"qwen3_moe-q4-g64-router8", ActivationPrecision::Int8},
    {"qwen3_moe-q8-g64-step2", ActivationPrecision::Float32},
    {"qwen3_moe-q8-g64-step2", ActivationPrecision::Int8},
    {"gemma4-moe-q4-g64-mixed8", ActivationPrecision::Float32},
    {"gemma4-moe-q4-g64-mixed8", ActivationPrecision::Int8},
    {"gemma4-dense-q4-g64-mixed8", ActivationPrecision::Float32},
    // With VNNI, down's int8 input at layer 0, position 7, column 113 is -71.49991 code units one
    // token at a time and -71.50001 in the step (the activations 1.7e-6 apart, relative): -71 and
    // -72. The full-attention layer 2 carries that to every later position (66 of 73 past
    // 1e-4; median 0.14), and 2 top tokens change. The GEMM and the per-row kernel on the same int8
    // inputs of this model's shapes agree to 1.3e-7.
    {"gemma4-dense-q4-g64-mixed8", ActivationPrecision::Int8, 2},
};

// With 8 experts and 2 per token, about 18 tokens per expert: slots on both sides of the GEMM's
// threshold.
constexpr int kTokens = 73;

class ExpertPromptStepTest : public ::testing::TestWithParam<StepCase>
{
};

TEST_P(ExpertPromptStepTest, MatchesTokenByToken)
{
    const StepCase &c = GetParam();
    const auto model = referenceModel(c.model, c.precision);
    const ModelConfig &config = model->config();
    std::vector<std::int32_t> tokens = loadExpected(c.model).prompt;
    const std::size_t promptSize = tokens.size();
    while (tokens.size() < static_cast<std::size_t>(kTokens))
        tokens.push_back((tokens[tokens.size() - promptSize] * 31 + 7 + static_cast<int>(tokens.size())) %
                         config.vocabSize);
    const int n = kTokens;
    const int vocab = config.vocabSize;

    KvCache cache = model->transformer().makeCache(n);
    ForwardScratch scratch;
    scratch.projector.setPrecision(c.precision);
    std::vector<float> logits(static_cast<std::size_t>(n) * vocab);
    model->transformer().forward(tokens, 0, cache, scratch, model->pool(), true, logits.data());

    Generator stepwise(model);
    int agreeing = 0;
    int close = 0;
    std::vector<float> differences;
    for (int t = 0; t < n; ++t) {
        ASSERT_TRUE(stepwise.feed(std::span(tokens).subspan(t, 1)));
        const auto prompt = std::span<const float>(logits).subspan(static_cast<std::size_t>(t) * vocab, vocab);
        agreeing += topToken(stepwise.logits()) == topToken(prompt) ? 1 : 0;
        const float difference = maxDifference(stepwise.logits(), prompt);
        close += difference < 1e-4f ? 1 : 0;
        differences.push_back(difference);
    }
    std::sort(differences.begin(), differences.end());
    std::printf("%s: top-1 agreement %d of %d, %d within 1e-4, logit differences: median %.2g, largest %.2g and %.2g\n",
                c.model, agreeing, n, close, differences[n / 2], differences[n - 2], differences[n - 1]);
    if (c.precision == ActivationPrecision::Float32) {
        // Only the summation order differs.
        EXPECT_EQ(agreeing, n);
        EXPECT_LT(differences.back(), 1e-3f);
    } else {
        // The GEMM and the per-row kernel round their float sums differently: an int8 input on a
        // rounding tie moves every later position a little (see int8_accuracy_test.cpp), and two
        // experts whose router logits nearly tie can swap at one position (qwen3_moe q4: 3.994
        // against 3.989 at layer 2, position 16, 1.5 apart in the logits there).
        EXPECT_GE(agreeing, n - c.topOneMisses);
        EXPECT_LT(differences[n / 2], 0.15f);
        EXPECT_LT(differences[n - 2], 0.4f);
    }
}

INSTANTIATE_TEST_SUITE_P(ExpertAndGemmaModels, ExpertPromptStepTest, ::testing::ValuesIn(kCases), [](const auto &info) {
    std::string name = std::string(info.param.model) +
                       (info.param.precision == ActivationPrecision::Int8 ? "_int8" : "_float32");
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
});

} // namespace
} // namespace qm::engine::test
