// What int8 inputs cost against the float32 path on the generated quantized models: both paths
// read the same greedy sequence (the float32 path's), and at every position the top token must
// mostly agree and the logits stay within a bound. The bounds sit a little above what these
// random models show, so a fault in the int8 path (a wrong scale, a lost group) breaks them.
#include "test_models.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace qm::engine::test {
namespace {

struct AccuracyCase
{
    const char *model;
    double minTopAgreement;  // share of positions whose top token is the same
    float maxLogitDifference; // logits reach about 12 in magnitude
};

// Measured over 96 positions (agreement, largest difference): 0.958 1.27; 0.917 2.28; 0.948 2.23;
// 0.917 2.41; 0.938 1.85. Random tiny models are far more sensitive than trained ones.
const AccuracyCase kCases[] = {
    {"qwen2-q4-g64-tied", 0.9, 1.6f},
    {"qwen2-q8-g32", 0.87, 2.7f},
    {"qwen2-q4-g128-f16-sharded", 0.9, 2.7f},
    {"qwen2-q8-g64-tied-sharded", 0.87, 2.9f},
    {"llama-q4-g32-rope-llama3", 0.9, 2.3f},
};

constexpr int kSteps = 96;

class Int8AccuracyTest : public ::testing::TestWithParam<AccuracyCase>
{
};

TEST_P(Int8AccuracyTest, TopTokensAgreeAndLogitsStayClose)
{
    const AccuracyCase &c = GetParam();
    Generator reference(referenceModel(c.model, ActivationPrecision::Float32));
    Generator int8(referenceModel(c.model, ActivationPrecision::Int8));
    const auto prompt = loadExpected(c.model).prompt;
    reference.feed(prompt);
    int8.feed(prompt);
    int agreeing = 0;
    float worst = 0.0f;
    for (int step = 0; step < kSteps; ++step) {
        const int next = topToken(reference.logits());
        agreeing += next == topToken(int8.logits()) ? 1 : 0;
        worst = std::max(worst, maxDifference(reference.logits(), int8.logits()));
        const std::int32_t token[] = {next};
        reference.feed(token);
        int8.feed(token);
    }
    const double agreement = static_cast<double>(agreeing) / kSteps;
    std::printf("%s: top-1 agreement %.3f, largest logit difference %.3f\n", c.model, agreement, worst);
    EXPECT_GE(agreement, c.minTopAgreement);
    EXPECT_LE(worst, c.maxLogitDifference);
}

// A prompt step of many tokens takes the tiled int8 products, a single token the per-row ones;
// both quantize the same inputs the same way, but sum floats in another order (products,
// attention), about 1e-6 apart. An input within that of a rounding tie flips one int8 code
// between the two: on the g128 model the attention output of position 15 in layer 0 sits 5e-5
// code units from a tie (9.49999 against 9.50005), and from there that position's keys and
// values differ in layer 1, so about a third of the later positions differ by up to 0.19. Every
// other position agrees to 1e-4. A fault in the tiled products (a lost group, a wrong scale or
// row) moves every position, and most by far more.
TEST_P(Int8AccuracyTest, PromptStepMatchesTokenByToken)
{
    constexpr float kCloseLogits = 1e-4f;
    const auto model = referenceModel(GetParam().model, ActivationPrecision::Int8);
    const ModelConfig &config = model->config();
    std::vector<std::int32_t> tokens = loadExpected(GetParam().model).prompt;
    const std::size_t promptSize = tokens.size();
    while (tokens.size() < static_cast<std::size_t>(2 * kInt8GemmMinTokens + 5))
        tokens.push_back((tokens[tokens.size() - promptSize] * 31 + 7) % config.vocabSize);
    const int n = static_cast<int>(tokens.size());
    const int vocab = config.vocabSize;

    KvCache cache(config.layerCount, config.kvHeadCount * config.headDim, n);
    ForwardScratch scratch;
    scratch.projector.setPrecision(ActivationPrecision::Int8);
    std::vector<float> logits(static_cast<std::size_t>(n) * vocab);
    model->transformer().forward(tokens, 0, cache, scratch, model->pool(), true, logits.data());

    Generator stepwise(model);
    int agreeing = 0;
    int close = 0;
    float worst = 0.0f;
    for (int t = 0; t < n; ++t) {
        stepwise.feed(std::span(tokens).subspan(t, 1));
        const auto prompt = std::span<const float>(logits).subspan(static_cast<std::size_t>(t) * vocab, vocab);
        agreeing += topToken(stepwise.logits()) == topToken(prompt) ? 1 : 0;
        const float difference = maxDifference(stepwise.logits(), prompt);
        close += difference < kCloseLogits ? 1 : 0;
        worst = std::max(worst, difference);
    }
    std::printf("%s: prompt step against token by token, top-1 agreement %d of %d, %d within %.0e, largest logit "
                "difference %.2g\n",
                GetParam().model, agreeing, n, close, kCloseLogits, worst);
    EXPECT_GE(agreeing, n - 1);
    EXPECT_GE(close, n / 2);
    EXPECT_LT(worst, 0.4f);
}

INSTANTIATE_TEST_SUITE_P(QuantizedModels, Int8AccuracyTest, ::testing::ValuesIn(kCases), [](const auto &info) {
    std::string name = info.param.model;
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
});

} // namespace
} // namespace qm::engine::test
