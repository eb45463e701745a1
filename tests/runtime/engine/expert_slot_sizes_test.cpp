// A prompt step's experts with chosen token counts (none, one, a few below the GEMM's threshold,
// many cut into row ranges over the pool) against the experts computed in double from the
// dequantized weights and against each token run alone.
#include "test_models.h"

#include "runtime/engine/kernels/kernel_table.h"
#include "runtime/engine/model/moe_block.h"
#include "runtime/engine/model_folder.h"
#include "runtime/engine/tensor_store.h"

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <random>
#include <vector>

namespace qm::engine::test {
namespace {

constexpr const char *kModel = "qwen3_moe-q4-g64-router8"; // 8 experts of 64 rows, 2 per token
constexpr const char *kLayer = "model.layers.0.mlp";

// Expert e's matrix of one projection, dequantized: [rows][cols].
std::vector<std::vector<double>> dequantized(const WeightMatrix &w)
{
    std::vector<std::vector<double>> rows(w.rows());
    std::vector<float> row(w.cols());
    for (int r = 0; r < w.rows(); ++r) {
        w.rowToFloat(r, row.data());
        rows[r].assign(row.begin(), row.end());
    }
    return rows;
}

std::vector<double> times(const std::vector<std::vector<double>> &w, const std::vector<double> &x)
{
    std::vector<double> y(w.size(), 0.0);
    for (std::size_t r = 0; r < w.size(); ++r)
        for (std::size_t c = 0; c < x.size(); ++c)
            y[r] += w[r][c] * x[c];
    return y;
}

struct Experts
{
    std::vector<std::vector<std::vector<double>>> gate, up, down; // per expert
};

Experts loadExperts(const TensorStore &store, const ModelConfig &config)
{
    const int count = config.experts->expertCount;
    const int inner = config.experts->expertIntermediateSize;
    Experts experts;
    const auto stack = [&](const std::string &name, int rows, int cols, auto &into) {
        const std::string path = std::string(kLayer) + ".switch_mlp." + name;
        for (const WeightMatrix &w : WeightMatrix::loadStacked(store, path, count, rows, cols, config.quantizationFor(path)))
            into.push_back(dequantized(w));
    };
    stack("gate_proj", inner, config.hiddenSize, experts.gate);
    stack("up_proj", inner, config.hiddenSize, experts.up);
    stack("down_proj", config.hiddenSize, inner, experts.down);
    return experts;
}

// The weighted sum of token x's experts, SwiGLU in double.
std::vector<double> expertsOf(const Experts &e, const std::vector<double> &x, std::span<const ExpertChoice> choices)
{
    std::vector<double> sum(x.size(), 0.0);
    for (const ExpertChoice &choice : choices) {
        const auto gate = times(e.gate[choice.expert], x);
        const auto up = times(e.up[choice.expert], x);
        std::vector<double> inner(gate.size());
        for (std::size_t i = 0; i < gate.size(); ++i)
            inner[i] = gate[i] / (1.0 + std::exp(-gate[i])) * up[i];
        const auto out = times(e.down[choice.expert], inner);
        for (std::size_t i = 0; i < sum.size(); ++i)
            sum[i] += choice.weight * out[i];
    }
    return sum;
}

struct SlotSizesCase
{
    const char *name;
    ActivationPrecision precision;
    double tolerance;      // against the double reference, of the largest output value
    double toleranceAlone; // against each token run alone
};

class ExpertSlotSizesTest : public ::testing::TestWithParam<SlotSizesCase>
{
};

TEST_P(ExpertSlotSizesTest, EverySlotSizeMatchesTheDoubleReferenceAndEachTokenAlone)
{
    const SlotSizesCase &c = GetParam();
    const std::filesystem::path folder = referenceModelPath(kModel);
    const ModelFolder model = ModelFolder::open(folder);
    const ModelConfig &config = model.config();
    const TensorStore store(folder);
    const MoeBlock block(store, config, kLayer);
    const Experts experts = loadExperts(store, config);
    const int hidden = config.hiddenSize;
    ASSERT_EQ(config.experts->expertsPerToken, 2);

    // Expert 0: no token; 1: one; 2: three; 3: 40 (the GEMM, several row ranges); 4-7 about
    // nine each (the per-row kernel). Each token's second choice differs from its first.
    constexpr int tokens = 41;
    std::vector<ExpertChoice> choices;
    for (int t = 0; t < tokens; ++t) {
        const int first = t < 40 ? 3 : 1;
        const int second = t < 3 ? 2 : 4 + t % 4;
        const float weight = 0.2f + 0.6f * static_cast<float>(t % 7) / 6.0f;
        choices.push_back({first, weight});
        choices.push_back({second, 1.0f - weight});
    }

    std::mt19937 random{3};
    std::normal_distribution<float> normal(0.0f, 1.0f);
    ForwardScratch scratch;
    scratch.projector.setPrecision(c.precision);
    scratch.normed.resize(static_cast<std::size_t>(tokens) * hidden);
    for (float &v : scratch.normed)
        v = normal(random);
    scratch.delta.assign(scratch.normed.size(), NAN);
    scratch.experts.choices = choices;
    ThreadPool pool(4);
    KvCache cache(1, 8, 1);
    StepContext step{pool, kernels(), scratch, cache, tokens, 0};
    block.runExperts(step);

    // Each token alone (the decode path: one slot per choice, the per-row kernels).
    std::vector<float> alone(scratch.delta.size());
    for (int t = 0; t < tokens; ++t) {
        ForwardScratch one;
        one.projector.setPrecision(c.precision);
        one.normed.assign(scratch.normed.begin() + static_cast<std::ptrdiff_t>(t) * hidden,
                          scratch.normed.begin() + static_cast<std::ptrdiff_t>(t + 1) * hidden);
        one.delta.resize(hidden);
        one.experts.choices.assign(choices.begin() + 2 * t, choices.begin() + 2 * t + 2);
        StepContext single{pool, kernels(), one, cache, 1, t};
        block.runExperts(single);
        std::copy(one.delta.begin(), one.delta.end(), alone.begin() + static_cast<std::ptrdiff_t>(t) * hidden);
    }

    double worst = 0.0;
    double worstAlone = 0.0;
    double largest = 0.0;
    for (int t = 0; t < tokens; ++t) {
        const float *row = scratch.normed.data() + static_cast<std::size_t>(t) * hidden;
        const auto expected = expertsOf(experts, std::vector<double>(row, row + hidden),
                                        std::span(choices).subspan(static_cast<std::size_t>(t) * 2, 2));
        for (int i = 0; i < hidden; ++i) {
            const std::size_t at = static_cast<std::size_t>(t) * hidden + i;
            const double actual = scratch.delta[at];
            ASSERT_FALSE(std::isnan(actual)) << "token " << t << " was not written";
            worst = std::max(worst, std::fabs(actual - expected[i]));
            worstAlone = std::max(worstAlone, std::fabs(actual - alone[at]));
            largest = std::max(largest, std::fabs(expected[i]));
        }
    }
    EXPECT_GT(largest, 0.0);
    EXPECT_LT(worst, c.tolerance * largest) << "against double, largest output " << largest;
    EXPECT_LT(worstAlone, c.toleranceAlone * largest) << "against each token alone, largest output " << largest;
}

// Float inputs differ from the double sums only by rounding; int8 inputs by their quantization
// (the largest difference here is 1.6% of the largest output), far below a token taking another
// token's rows or weights. Alone, a token's int8 inputs are quantized the same way, so only the
// products' float rounding differs (here 5e-7 of the largest output; a down input on a rounding
// tie would move one value by a code).
const SlotSizesCase kSlotSizesCases[] = {
    {"float32", ActivationPrecision::Float32, 1e-4, 1e-5},
    {"int8", ActivationPrecision::Int8, 3e-2, 1e-3},
};

INSTANTIATE_TEST_SUITE_P(Precisions, ExpertSlotSizesTest, ::testing::ValuesIn(kSlotSizesCases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace qm::engine::test
